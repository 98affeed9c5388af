// The line view as its users meet it: a mosquitto broker of its own on a
// free port of 127.0.0.1, two stations publishing to it (usbscan --watch
// --mqtt on topology files), usbscan --serve --mqtt serving the line, and
// its page in Debian's Chromium through puppeteer-core:
//   node mqtt_line_page.mjs USBSCAN TOPOLOGIES WORK NPM_PREFIX CHROMIUM
// (USBSCAN run through VORN_USBSCAN_RUNNER where it names one: wine.)
// Both stations appear in /api/stations and on the page with their counts
// and hubs; stations that others publish with hostile names and trees
// harm nothing; a rewrite shows without a reload; a station stopped, and
// one killed, turn offline with the time they went away. A screenshot
// stays in WORK.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { check, command, request, until } from '../dashboard/harness.mjs';

const [usbscan, steps, work, npmPrefix, chromium] = process.argv.slice(2);
const requireThere = createRequire(path.join(path.resolve(npmPrefix), 'package.json'));
try {
  requireThere.resolve('puppeteer-core');
} catch (e) {
  // The dashboard's tests install it (Dashboard.PuppeteerInstall).
  console.log('puppeteer-core is not installed in ' + npmPrefix);
  process.exit(77);
}
const puppeteer = requireThere('puppeteer-core');
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
const children = [];

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

function start(name, program, args) {
  const log = fs.openSync(path.join(work, name + '.log'), 'w');
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', log] });
  child.out = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  child.logName = name;
  children.push(child);
  return child;
}

function put(file, step) {
  fs.copyFileSync(path.join(steps, step + '.json'), file + '.new');
  fs.renameSync(file + '.new', file);
}

function station(name, step, more = []) {
  const file = path.join(work, name + '.json');
  put(file, step);
  const child = start(name, ...command(usbscan, ['--watch', '-q', '--settle', '50', '--topology', file, '--mqtt',
                                                  brokerUrl, '--station', name, ...more]));
  child.file = file;
  return child;
}

const jsonOf = (file, more = []) =>
  JSON.parse(execFileSync(...command(usbscan, ['--json', '--topology', file, ...more]), { encoding: 'utf8' }));
const step = (name) => console.log('--', name);

const port = await freePort();
const brokerUrl = `mqtt://127.0.0.1:${port}`;
fs.writeFileSync(path.join(work, 'broker.conf'),
  `listener ${port} 127.0.0.1\npersistence false\nallow_anonymous true\nuser ${os.userInfo().username}\n`);
let browser = null;
let failed = true;
try {
  start('broker', 'mosquitto', ['-c', path.join(work, 'broker.conf')]);
  await until('the broker', () => accepts(port));
  const a = station('station-a', '3-second-board');
  // station-b has a station file: its labels and its layout reach the line.
  const stationFile = path.join(work, 'station-b-labels.json');
  fs.writeFileSync(stationFile, JSON.stringify({
    name: 'Fixture bench <2>',
    hubs: { 'ROOT_HUB30#4&2a6d1c3b&0&0-1': 'Fixture A' },
    ports: { 'ROOT_HUB30#4&2a6d1c3b&0&0-1.1': 'Slot 1', 'ROOT_HUB30#4&2a6d1c3b&0&0-1.2': 'Slot 2' },
  }));
  const b = station('station-b', '2-configured', ['--station-file', stationFile]);
  const line = start('line', ...command(usbscan, ['--serve', '127.0.0.1:0', '--mqtt', brokerUrl]));
  const url = await until('the line view\'s address', () => line.out.match(/http:\/\/[^\s]+\//)?.[0]);

  step('/api/stations: both stations, their trees those of usbscan --json');
  const stations = async () => JSON.parse((await request(url + 'api/stations')).body).stations;
  const listed = await until('both stations online with their trees', async () => {
    const s = await stations();
    return s.length === 2 && s.every((x) => x.state === 'online' && x.tree) && s;
  });
  check(listed[0].name === 'station-a' && listed[1].name === 'station-b', 'stations by name');
  check(JSON.stringify(listed[0].tree) === JSON.stringify(jsonOf(a.file)), 'station-a\'s tree');
  check(JSON.stringify(listed[1].tree) === JSON.stringify(jsonOf(b.file, ['--station-file', stationFile])),
    'station-b\'s tree, with its labels');
  check(typeof listed[0].since === 'string' && listed[0].version, 'since and version');

  step('the page: one panel per station with its counts and hubs');
  browser = await puppeteer.launch({
    executablePath: chromium,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1600, height: 1000 });
  await page.goto(url);
  const panels = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.station-panel')]
    .map((e) => [e.dataset.station, {
      state: e.dataset.state,
      // Its text, counts of none too, which a tile does not show.
      head: [...e.querySelector('.station-head').children].map((c) => c.textContent).join('\n'),
      burn: e.querySelector('[data-count="burn"]')?.textContent,
      hubs: Number((e.querySelector('[data-count="hubs"]')?.textContent ?? '0').split(' ')[0]),
    }])));
  const headline = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
  let view = await until('two panels online', async () => {
    const v = await panels();
    return v['station-a']?.state === 'online' && v['station-b']?.state === 'online' && v;
  });
  check(view['station-a'].burn === '2 in burning mode' && view['station-b'].burn === '1 in burning mode',
    'counts per station: ' + JSON.stringify(view));
  check(view['station-a'].hubs === 2 && view['station-b'].hubs === 2, 'hub cards per station');
  check(/Fixture bench <2>: 1 of 2 slots burning/.test(view['station-b'].head) && !/slots/.test(view['station-a'].head),
    'the station file\'s name and layout: ' + view['station-b'].head);
  check(await headline('burn-count') === '3', 'the line\'s burning-mode count');
  check(await page.evaluate(() => document.body.dataset.connection) === 'live', 'the page is live');

  step('hostile stations on the broker: names as text, trees of any shape, the others drawn on');
  // Any client of the broker may publish there: a name that is markup, a
  // tree with holes in it, and one that cannot be turned into text.
  const markup = '<img src=x onerror="window.hostileRan=1">';
  const hostile = [
    // The page counts what the tree's summary says, and draws each port
    // by the state the tree gives it.
    [markup, { tree: [null, 7, { type: 'USB_TYPE_ROOT_HUB', portKey: '<script>window.hostileRan=2</script>',
      children: [null, [1], { type: 'USB_TYPE_BURN_DEVICE', state: 'burning', portNumber: 1,
        product: '<b onclick=x>' }] }], summary: { burning: 1, hubs: 1, errorPorts: '<b>', notBurning: -2 } }],
    ['no-text', { tree: [{ type: 'USB_TYPE_ROOT_HUB', hubNumber: { toString: 1 }, children: [] }],
      summary: { burning: 1e300, hubs: { toString: 1 } } }],
  ];
  const publish = (topic, payload) => execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '-q', '1',
    '-r', '-t', topic, ...(payload === null ? ['-n'] : ['-m', payload])]);
  // The markup station publishes no status: its state is unknown, and its
  // boards are not in the line's totals.
  publish('vornusb/v1/no-text/status', JSON.stringify({ state: 'online', since: '<i>then</i>' }));
  for (const [name, tree] of hostile) publish(`vornusb/v1/${name}/tree`, JSON.stringify(tree));
  const unshown = () => page.evaluate(() => [...document.querySelectorAll('.station-panel')]
    .find((e) => e.dataset.station === 'no-text')?.textContent.includes('cannot be shown'));
  view = await until('four panels, with both hostile trees', async () => {
    const v = await panels();
    return Object.keys(v).length === 4 && v[markup]?.hubs === 1 && v['no-text']?.state === 'online'
      && await unshown() && v;
  });
  check(view[markup].state === 'unknown', 'no status, no state: ' + view[markup].state);
  check(await page.evaluate((n) => [...document.querySelectorAll('.station-name')].some((e) => e.textContent === n),
    markup), 'the markup name shown as text');
  check(await page.evaluate(() => window.hostileRan) === undefined, 'nothing of it ran');
  check(view[markup].burn === '1 in burning mode' && view[markup].hubs === 1, 'the holes skipped: '
    + JSON.stringify(view[markup]));
  check(view[markup].head.includes('0 not in burning mode') && view[markup].head.includes('0 errors'),
    'a count that is no whole number counts nothing: ' + JSON.stringify(view[markup]));
  check(view['station-a'].burn === '2 in burning mode' && view['station-a'].hubs === 2, 'station-a drawn on');
  check(await headline('burn-count') === '3', 'the line\'s count without the unknown station\'s board');
  check(await headline('stations-online') === '3 of 4 stations online', await headline('stations-online'));
  // A tree nested past the bound is refused before it is read further,
  // and the station's panel says why.
  publish('vornusb/v1/no-text/tree', '{"a":' + '['.repeat(1000) + ']'.repeat(1000) + '}');
  await until('the refusal in its panel', () => page.evaluate(() => [...document.querySelectorAll('.station-panel')]
    .find((e) => e.dataset.station === 'no-text')?.querySelector('.station-note.refused')?.textContent
    .includes('nested deeper than 128 levels')));
  // Cleared retained messages take them off the line.
  for (const [name] of hostile) {
    publish(`vornusb/v1/${name}/status`, null);
    publish(`vornusb/v1/${name}/tree`, null);
  }
  await until('the hostile stations gone', async () => Object.keys(await panels()).length === 2
    && await headline('burn-count') === '3');

  step('a station that could not look: flagged in its panel and first in the line\'s header');
  const failures = path.resolve(steps, '..', '..', '..', '..', 'examples', 'failures.json');
  publish('vornusb/v1/blind/status', JSON.stringify({ state: 'online', since: new Date().toISOString() }));
  publish('vornusb/v1/blind/tree', JSON.stringify(jsonOf(failures)));
  const blind = await until('the blind station\'s tile', () => page.evaluate(() => {
    const e = [...document.querySelectorAll('.station-panel')].find((x) => x.dataset.station === 'blind');
    return e && e.querySelector('[data-count="burn"]') && {
      flagged: e.classList.contains('could-not-look'),
      head: e.querySelector('.station-head').innerText,
      look: document.getElementById('look').hidden ? '' : document.getElementById('look-text').textContent,
      burnColour: getComputedStyle(e.querySelector('[data-count="burn"]')).color,
    };
  }));
  // The tile opens the station one level down, its faults among its hubs.
  await page.click('.station-panel.tile[data-station="blind"]');
  blind.faults = await until('the blind station\'s own page', () => page.evaluate(() => {
    const e = document.querySelector('.station-page[data-station="blind"]');
    return e && document.querySelector('.station-view .back') &&
      [...e.querySelectorAll('.fault-card, .hub-card.unreadable')].map((c) => c.innerText);
  }));
  await page.screenshot({ path: path.join(work, 'line-station-blind.png') });
  await page.click('.station-view .back');
  await until('the grid again', () => page.evaluate(() => document.querySelector('.stations .tile') !== null));
  check(blind.flagged && blind.head.includes('Could not look at 1 controller, 1 hub'), 'the panel: ' + blind.head);
  check(blind.faults.length === 2 && /access denied[\s\S]*administrator/.test(blind.faults[0]), 'faults: ' + blind.faults);
  check(blind.look === 'Could not look everywhere at 1 station: blind', 'the line\'s header: ' + blind.look);
  check(blind.burnColour !== 'rgb(47, 208, 90)', 'its burning count drawn green');
  await page.screenshot({ path: path.join(work, 'line-could-not-look.png') });
  publish('vornusb/v1/blind/status', null);
  publish('vornusb/v1/blind/tree', null);
  await until('the blind station gone', async () => Object.keys(await panels()).length === 2
    && await page.evaluate(() => document.getElementById('look').hidden));

  step('one name, two stations: a fault in its panel and in the line\'s header');
  for (const [host, pid, token] of [['bench-1', 101, '00000000000000a1'], ['bench-2', 202, '00000000000000b2']]) {
    publish('vornusb/v1/twin/status', JSON.stringify({ state: 'online', since: new Date().toISOString(),
      instance: { host, pid, started: '2026-12-24T09:00:00.000Z', token } }));
  }
  const twin = await until('the shared name flagged', () => page.evaluate(() => {
    const e = [...document.querySelectorAll('.station-panel')].find((x) => x.dataset.station === 'twin');
    return e && e.classList.contains('duplicate') && {
      head: e.querySelector('.station-head').innerText,
      look: document.getElementById('look-text').textContent,
    };
  }));
  check(/2 stations publish as this name: bench-1 101, bench-2 202/.test(twin.head), 'the panel: ' + twin.head);
  check(twin.look.includes('One name, more than one station: twin'), 'the header: ' + twin.look);
  publish('vornusb/v1/twin/status', null);
  await until('the twin gone', async () => Object.keys(await panels()).length === 2);

  step('20 stations on one screen, problems first; usable on a phone');
  const line20 = [];
  for (let i = 1; i <= 18; i++) line20.push([`bench-${String(i).padStart(2, '0')}`, 'online', i === 7 ? '4-hub-unplugged' : '3-second-board']);
  line20.push(['bench-19', 'offline', '2-configured'], ['bench-20', null, '2-configured']);
  const trees = {};
  for (const [name, state, stepName] of line20) {
    trees[stepName] ??= JSON.stringify(jsonOf(path.join(steps, stepName + '.json')));
    if (state) publish(`vornusb/v1/${name}/status`, JSON.stringify({ state, since: new Date().toISOString() }));
    publish(`vornusb/v1/${name}/tree`, trees[stepName]);
  }
  await page.setViewport({ width: 1920, height: 1080 });
  const grid = await until('22 tiles', () => page.evaluate(() => {
    const tiles = [...document.querySelectorAll('.stations .tile')];
    return tiles.length === 22 && tiles.map((e) => {
      const r = e.getBoundingClientRect();
      return { name: e.dataset.station, state: e.dataset.state, bottom: r.bottom, right: r.right,
               burn: getComputedStyle(e.querySelector('[data-count="burn"]') ?? e).color };
    });
  }));
  check(grid.every((t) => t.bottom <= 1080 && t.right <= 1920), 'tiles outside 1920x1080: ' +
    JSON.stringify(grid.filter((t) => t.bottom > 1080 || t.right > 1920)));
  check(grid[0].name === 'bench-19' && grid[0].state === 'offline' && grid[1].name === 'bench-20'
    && grid[1].state === 'unknown', 'problems first: ' + grid.slice(0, 3).map((t) => t.name + ' ' + t.state));
  check(grid[1].burn !== 'rgb(47, 208, 90)', 'an unknown station drawn in a live station\'s green');
  await page.screenshot({ path: path.join(work, 'line-20-1920x1080.png') });
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  await new Promise((r) => setTimeout(r, 200));
  const phone = await page.evaluate(() => ({
    wide: document.documentElement.scrollWidth <= window.innerWidth,
    tiles: [...document.querySelectorAll('.stations .tile')].every((e) => e.getBoundingClientRect().right <= window.innerWidth),
  }));
  check(phone.wide && phone.tiles, 'at 390x844: ' + JSON.stringify(phone));
  await page.screenshot({ path: path.join(work, 'line-20-390x844.png'), fullPage: true });
  await page.setViewport({ width: 1600, height: 1000 });
  for (const [name] of line20) {
    publish(`vornusb/v1/${name}/status`, null);
    publish(`vornusb/v1/${name}/tree`, null);
  }
  await until('the 20 gone', async () => Object.keys(await panels()).length === 2);

  step('a rewrite at station-a shows without a reload');
  put(a.file, '6-board-left');
  await until('station-a\'s new count', async () => (await panels())['station-a'].burn === '1 in burning mode');
  await until('the line\'s new count', async () => await headline('burn-count') === '2');

  step('station-b stopped: offline, with the time it went away');
  b.kill('SIGINT');
  check(await b.exited === 0, 'station-b exits cleanly');
  view = await until('station-b offline', async () => {
    const v = await panels();
    return v['station-b'].state === 'offline' && v;
  });
  check(/Offline since \d/.test(view['station-b'].head), 'the time it went away: ' + view['station-b'].head);
  check(view['station-a'].state === 'online', 'station-a stays online');
  check(await headline('offline-count') === '1' && await headline('burn-count') === '1',
    'an offline station counts as offline, its boards not');
  check(await page.evaluate(() => document.querySelector('#offline-box .count-label').textContent)
    === '\u2716 station offline', 'one station offline, in the singular');
  check((await request(url + 'favicon.ico')).status === 200, 'the line view\'s favicon.ico');
  check(await page.title() === '1 in burning mode, 1 offline \u2013 USB burning line', 'title: ' + await page.title());
  const gone = (await stations()).find((s) => s.name === 'station-b');
  check(gone.state === 'offline' && gone.reason === 'stopped' && typeof gone.since === 'string', 'api: offline');
  await page.screenshot({ path: path.join(work, 'line.png') });

  step('station-a killed: offline through its last will');
  a.kill('SIGKILL');
  await a.exited;
  view = await until('station-a offline', async () => {
    const v = await panels();
    return v['station-a'].state === 'offline' && v;
  });
  check(/Offline since \d/.test(view['station-a'].head), 'the will\'s arrival time: ' + view['station-a'].head);
  check((await stations()).find((s) => s.name === 'station-a').reason === 'connection lost', 'api: the will');

  // Windows has no SIGTERM: usbscan.exe (VORN_USBSCAN_RUNNER) is stopped
  // with Ctrl-C.
  const stop = process.env.VORN_USBSCAN_RUNNER ? 'SIGINT' : 'SIGTERM';
  line.kill(stop);
  check(await line.exited === 0, 'the line view exits cleanly on ' + stop);
  failed = false;
  console.log('passed');
} finally {
  if (browser) await browser.close();
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await child.exited;
    }
    if (failed) {
      console.error(`--- ${child.logName}:\n` + fs.readFileSync(path.join(work, child.logName + '.log'), 'utf8'));
    }
  }
}
