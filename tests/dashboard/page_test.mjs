// The dashboard page in a real headless Chromium, driven by puppeteer-core:
//   node page_test.mjs USBSCAN FIXTURES WORK NPM_PREFIX CHROMIUM
// It shows every hub and port of a station, follows a rewrite of the
// topology file without a reload, says when the server is gone and comes
// back with it, fits the screens it is read on, and shows hostile device
// texts as text. Screenshots stay in WORK.
import fs from 'node:fs';
import path from 'node:path';
import { check, freshStation, putJson, readJson, request, startServer, until } from './harness.mjs';
import { checkFollowsRewrite, checkStationShown, launchBrowser, shown } from './page_checks.mjs';

const [usbscan, fixtures, work, npmPrefix, chromium] = process.argv.slice(2);
const topology = freshStation(fixtures, work);

const step = (name) => console.log('--', name);

const browser = await launchBrowser(npmPrefix, chromium);
let server = await startServer(usbscan, topology);
const servers = [server];
try {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' && !/favicon|Failed to load resource/.test(m.text())) problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.setViewport({ width: 1920, height: 1080 });
  await page.goto(server.url);

  step('every hub and port of the station');
  const doc = await checkStationShown(page, server);

  step('fits 1920x1080; usable at 1280x720 and on a phone');
  const fits = () => page.evaluate(() => ({
    high: document.documentElement.scrollHeight <= window.innerHeight,
    wide: document.documentElement.scrollWidth <= window.innerWidth,
    numberPx: parseFloat(getComputedStyle(document.querySelector('.port-number')).fontSize),
  }));
  let fit = await fits();
  check(fit.high && fit.wide, '40 ports do not fit 1920x1080: ' + JSON.stringify(fit));
  await page.screenshot({ path: path.join(work, 'station-1920x1080.png') });
  for (const [width, height, mobile] of [[1280, 720, false], [390, 844, true]]) {
    await page.setViewport({ width, height, isMobile: mobile, hasTouch: mobile, deviceScaleFactor: mobile ? 2 : 1 });
    await new Promise((r) => setTimeout(r, 200));
    fit = await fits();
    check(fit.wide && fit.numberPx >= 18, `${width}x${height}: ${JSON.stringify(fit)}`);
    await page.screenshot({ path: path.join(work, `station-${width}x${height}.png`), fullPage: mobile });
  }
  await page.setViewport({ width: 1920, height: 1080 });

  step('singular words, and an icon of its own');
  const labels = await page.evaluate(() => [...document.querySelectorAll('.top .count')].map(
    (e) => [e.querySelector('.count-value').textContent, e.querySelector('.count-label').textContent]));
  const errorLabel = labels.find(([, l]) => /error/.test(l));
  check(errorLabel && (errorLabel[0] === '1') === /error$/.test(errorLabel[1]), 'errors label: ' + errorLabel);
  const icon = await request(server.url + 'favicon.ico');
  check(icon.status === 200 && icon.headers['content-type'] === 'image/x-icon', 'favicon.ico: ' + icon.status);
  check(await page.evaluate(() => document.querySelector('link[rel=icon]')?.getAttribute('href')) === '/favicon.ico',
    'the page names its icon');

  step('follows a rewrite of the topology file without a reload');
  await checkFollowsRewrite(page, topology, doc);
  await page.screenshot({ path: path.join(work, 'station-after-rewrite.png') });

  step('says it is stale when the server is gone, and comes back with it');
  const end = await server.stop('SIGTERM');
  check(end.code === 0, 'usbscan --serve ended with ' + JSON.stringify(end));
  const view = await until('the page to say it is not live', async () => {
    const v = await shown(page);
    return v.connection === 'stale' && v.bannerShown ? v : null;
  });
  await page.screenshot({ path: path.join(work, 'station-stale.png') });
  // Every count greys with the tiles, the burning count too.
  check(await page.evaluate(() => [...document.querySelectorAll('.top .count')].every(
    (e) => getComputedStyle(e).filter.includes('grayscale'))), 'a count stays in colour when the server is gone');
  server = await startServer(usbscan, topology, '127.0.0.1:' + server.port);
  servers.push(server);
  await until('the page live again', async () => (await shown(page)).connection === 'live', 15000);
  check(await page.evaluate(() => window.notReloaded === true), 'the page reloaded to reconnect');
  check(problems.length === 0, 'the page reported errors: ' + problems.join('; '));

  step('hostile device texts are shown as text and run nothing');
  const hostileFile = path.join(work, 'hostile.json');
  fs.copyFileSync(path.join(fixtures, 'hostile.json'), hostileFile);
  const hostile = await startServer(usbscan, hostileFile);
  servers.push(hostile);
  const evil = await browser.newPage();
  await evil.goto(hostile.url);
  await until('the hostile page live', async () => (await shown(evil)).connection === 'live');
  const result = await evil.evaluate(() => ({
    ran: window.hostileRan,
    elements: document.querySelectorAll('#station img, #station svg, #station b, #station script').length,
    text: document.getElementById('station').innerText,
  }));
  check(result.ran === undefined, 'a device text ran script: ' + result.ran);
  check(result.elements === 0, 'device texts became elements');
  for (const t of ['<img src=x onerror="window.hostileRan=2">', '</script><script>window.hostileRan=3</script>',
                   '<b onmouseover="window.hostileRan=4">Evil</b>', '<img src=x onerror="window.hostileRan=1">Controller']) {
    check(result.text.includes(t), 'not shown as text: ' + t);
  }
  await evil.screenshot({ path: path.join(work, 'hostile.png') });

  step('a station file: cards by label, slots waiting, a hub missing, the layout counted');
  const labelledFile = path.join(work, 'labelled.json');
  fs.copyFileSync(path.join(fixtures, 'station-40.json'), labelledFile);
  const labelled = await startServer(usbscan, labelledFile, '127.0.0.1:0',
                                     ['--station-file', path.join(fixtures, 'station-file.json'),
                                      '--history=' + path.join(work, 'history.sqlite')]);
  servers.push(labelled);
  const named = await browser.newPage();
  await named.goto(labelled.url);
  await until('the labelled page live', async () => (await shown(named)).connection === 'live');
  const stationView = await named.evaluate(() => ({
    cards: [...document.querySelectorAll('.hub-card')].map((e) => [e.dataset.hubLabel || '', e.dataset.state || '',
                                                                  e.querySelector('.hub-title').innerText]),
    slot1: document.querySelector('.port[data-port-key$="-2.1"]').innerText,
    slot20: document.querySelector('.port[data-port-key$="-3.10"]').dataset.state,
    layout: document.getElementById('layout').innerText,
    title: document.title,
    elements: document.querySelectorAll('#station b').length,
  }));
  // Only the station's hubs: the root hub's own ports and hubs 4 and 5 are outside.
  check(stationView.cards.length === 4, 'cards: ' + JSON.stringify(stationView.cards));
  check(stationView.cards[1][0] === 'Fixture A' && /^Fixture A/.test(stationView.cards[1][2]), 'card A: ' + stationView.cards[1]);
  check(stationView.cards[2][0] === 'Fixture <b>B</b>' && stationView.elements === 0, 'a label became markup');
  check(stationView.cards[3][1] === 'missing' && /Fixture Z/.test(stationView.cards[3][2]), 'missing card: ' + stationView.cards[3]);
  check(/Slot 1/.test(stationView.slot1) && /Burning mode/.test(stationView.slot1), 'slot 1: ' + stationView.slot1);
  check(stationView.slot20 === 'waiting', 'slot 20: ' + stationView.slot20);
  check(/Line 3 \/ 2/.test(stationView.layout) && /1 of 3 slots burning, 2 waiting/.test(stationView.layout),
        'layout: ' + stationView.layout);
  check(/Line 3 \/ 2/.test(stationView.title), 'title: ' + stationView.title);
  await named.screenshot({ path: path.join(work, 'station-file.png') });

  step('a port that keeps failing: marked on its tile, and counted');
  const toggled = readJson(labelledFile);
  const fixtureA = toggled.hostControllers[0].rootHub.ports[1].hub.ports;
  const tileState = () => named.evaluate(() => {
    const t = document.querySelector('.port[data-port-key$="-2.5"]');
    return { state: t.dataset.state, failing: t.dataset.failing || '', text: t.innerText,
             count: document.getElementById('failing-count').textContent,
             countShown: !document.getElementById('failing-count').closest('.count').hidden };
  });
  check(!(await tileState()).countShown, 'the failing count shown with none failing');
  const board = fixtureA[4];
  for (let i = 0; i < 3; ++i) {
    fixtureA[4] = { status: 4 };  // over-current
    putJson(labelledFile, toggled);
    await until('port 2.5 in error', async () => (await tileState()).state === 'error');
    fixtureA[4] = board;
    putJson(labelledFile, toggled);
    await until('port 2.5 back', async () => (await tileState()).state === 'burn');
  }
  const marked = await tileState();
  check(marked.failing === '3' && /3 faults in 1 h/.test(marked.text), 'the tile of 2.5: ' + JSON.stringify(marked));
  check(marked.countShown && marked.count === '1', 'the failing count: ' + JSON.stringify(marked));
  await named.screenshot({ path: path.join(work, 'station-failing.png') });

  step('the history: a tile opens its port\'s last day, the page shows boards per hour');
  const perHour = await until('the boards per hour', () => named.evaluate(() => {
    const h = document.getElementById('hours');
    return !h.hidden && h.querySelector('.hour') ? h.innerText : null;
  }));
  check(/Boards per hour/.test(perHour), 'boards per hour: ' + perHour);
  await named.click('.port[data-port-key$="-2.5"]');
  const opened = await until('the port\'s history with its faults', async () => {
    return named.evaluate(() => {
      const panel = document.getElementById('port-history');
      const text = panel.innerText;
      return !panel.hidden && /3 faults/.test(text) ? text : null;
    });
  });
  check(/Fixture|-2\.5/.test(opened) && /error/.test(opened) && /S\/N X3-000105/.test(opened),
        'the port\'s history: ' + opened);
  await named.screenshot({ path: path.join(work, 'station-history.png') });
  await named.keyboard.press('Escape');
  check(await named.evaluate(() => document.getElementById('port-history').hidden), 'Escape closes the history');

  step('a station that could not look says so first, and nothing of it is green');
  const blind = [
    ['no-rights.json', path.join(fixtures, 'no-rights.json'), /^Could not look at 1 controller$/,
     [['controller', /Intel\(R\) USB 3\.0[\s\S]*access denied[\s\S]*administrator/]], 'No USB hub could be reached'],
    ['failures.json', path.join(fixtures, '..', '..', 'examples', 'failures.json'), /^Could not look at 1 controller, 1 hub$/,
     [['controller', /Controller the scan may not open[\s\S]*access denied[\s\S]*administrator/],
      ['hub', /Could not be read: hub unreadable: error 31 \(device not functioning\)[\s\S]*Likely cause: the device does not work/]], ''],
  ];
  for (const [name, file, headline, faults, noHub] of blind) {
    const copy = path.join(work, name);
    fs.copyFileSync(file, copy);
    const looking = await startServer(usbscan, copy);
    servers.push(looking);
    const p = await browser.newPage();
    await p.setViewport({ width: 1920, height: 1080 });
    await p.goto(looking.url);
    await until(name + ' live', async () => (await shown(p)).connection === 'live');
    const seen = await p.evaluate(() => {
      const green = [];
      for (const e of document.querySelectorAll('body *')) {
        if (!e.getClientRects().length) continue;
        const style = getComputedStyle(e);
        for (const c of [style.color, style.backgroundColor, style.borderTopColor]) {
          if (c === 'rgb(47, 208, 90)') green.push(e.id || e.className);
        }
      }
      return {
        look: document.getElementById('look').hidden ? '' : document.getElementById('look-text').textContent,
        lookFirst: document.querySelector('header.top').firstElementChild.id,
        title: document.title,
        green,
        faults: [...document.querySelectorAll('.fault-card, .hub-card.unreadable')].map(
          (e) => [e.dataset.fault || 'hub', e.innerText]),
        noHub: document.querySelector('.no-hubs')?.textContent ?? '',
      };
    });
    check(headline.test(seen.look), `${name}: the headline says "${seen.look}"`);
    check(seen.lookFirst === 'look' && seen.title.startsWith('\u26A0 Could not look'), `${name}: title "${seen.title}"`);
    check(seen.green.length === 0, `${name}: green where the scan could not look: ${seen.green.join(', ')}`);
    check(seen.faults.length === faults.length, `${name}: faults shown ${JSON.stringify(seen.faults)}`);
    faults.forEach(([kind, words], i) => check(seen.faults[i][0] === kind && words.test(seen.faults[i][1]),
      `${name}: fault ${i} is ${JSON.stringify(seen.faults[i])}`));
    check(seen.noHub === noHub, `${name}: "${seen.noHub}" where the hubs would be`);
    await p.screenshot({ path: path.join(work, name.replace('.json', '.png')) });
    await p.close();
  }
} finally {
  await browser.close();
  for (const s of servers) {
    try { process.kill(s.pid, 'SIGTERM'); } catch (e) { /* already ended */ }
    await s.exited;
  }
}
console.log('ok');
