// The dashboard page's checks that every server of it must pass, whichever
// program serves it (usbscan, or usbscan.exe under Wine): the browser, what
// the page shows, and that it follows a rewrite of the topology file.
import { createRequire } from 'node:module';
import path from 'node:path';
import { check, putJson, readJson, request, until } from './harness.mjs';

// Debian's Chromium, headless, through the puppeteer-core that npm put in
// NPM_PREFIX.
export function launchBrowser(npmPrefix, chromium) {
  const puppeteer = createRequire(path.join(path.resolve(npmPrefix), 'package.json'))('puppeteer-core');
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

function keysOf(doc) {
  const hubs = [];
  const ports = [];
  const walk = (node) => {
    hubs.push(node.portKey);
    for (const child of node.children) {
      ports.push(child.portKey);
      if (child.type === 'USB_TYPE_HUB') walk(child);
    }
  };
  doc.tree.forEach(walk);
  return { hubs, ports };
}

// What the page shows: every card and tile, by key.
export const shown = (page) => page.evaluate(() => ({
  hubs: [...document.querySelectorAll('.hub-card')].map((e) => e.dataset.hubKey),
  tiles: Object.fromEntries([...document.querySelectorAll('.port')].map((e) => [e.dataset.portKey, {
    state: e.dataset.state, text: e.innerText,
  }])),
  burnCount: document.getElementById('burn-count').textContent,
  connection: document.body.dataset.connection,
  bannerShown: !document.getElementById('stale-banner').hidden,
}));

const tileAt = (view, suffix) => Object.entries(view.tiles).find(([key]) => key.endsWith(suffix))?.[1];

// Ports of the fixture and the state each must show, in words too.
const expected = [
  ['-1', 'other', /Other device/], ['-2', 'hub', /Hub 2/], ['-2.1', 'burn', /Burning mode[\s\S]*S\/N X3-000101/],
  ['-3.5', 'board', /Not in burning mode/], ['-4.4', 'unconfigured', /Not configured/],
  ['-5.7', 'error', /Error[\s\S]*over-current/], ['-5.9', 'empty', /Empty/],
];

function checkStates(view, table) {
  for (const [suffix, state, words] of table) {
    const tile = tileAt(view, suffix);
    check(tile, 'no tile for port ' + suffix);
    check(tile.state === state && words.test(tile.text), `port ${suffix}: ${tile.state} "${tile.text}", expected ${state}`);
  }
}

// Every hub and port of the station at server.url, in the words of its
// state; returns the document the page drew.
export async function checkStationShown(page, server) {
  const doc = JSON.parse((await request(server.url + 'api/tree')).body);
  await until('the page live', async () => (await shown(page)).connection === 'live');
  const view = await shown(page);
  const keys = keysOf(doc);
  check(JSON.stringify(view.hubs) === JSON.stringify(keys.hubs), 'cards ' + view.hubs + ' for hubs ' + keys.hubs);
  check(keys.ports.every((k) => view.tiles[k]) && Object.keys(view.tiles).length === keys.ports.length,
    'tiles differ from the ports of the tree');
  check(view.burnCount === String(doc.burnDevices.length), 'burning count ' + view.burnCount);
  for (const board of doc.burnDevices) check(view.tiles[board.portKey].text.includes(board.serial), 'serial of ' + board.portKey);
  checkStates(view, expected);
  return doc;
}

// A rewrite of the topology file (a board leaves, one arrives with a
// serial longer than a tile, a port fails) shown without a reload; `doc`
// is the document before it.
export async function checkFollowsRewrite(page, topology, doc) {
  await page.evaluate(() => { window.notReloaded = true; });
  const station = readJson(topology);
  const hubs = station.hostControllers[0].rootHub.ports;
  hubs[1].hub.ports[2] = null;                                        // the board at 2.3 leaves
  hubs[4].hub.ports[8] = JSON.parse(JSON.stringify(hubs[1].hub.ports[0]));  // a board arrives at 5.9
  // A serial longer than a tile is wide: shown whole, wrapped.
  const longSerial = 'X3-NEW-0001-LOT-2026-12-24-SHIFT-B-000042';
  hubs[4].hub.ports[8].device.serial = longSerial;
  hubs[4].hub.ports[8].device.interfacePath = '\\\\?\\USB#VID_5A17&PID_C003#X3-NEW-0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}';
  hubs[1].hub.ports[4] = { status: 4 };                              // the port 2.5 fails
  const written = Date.now();
  putJson(topology, station);
  const after = [['-2.3', 'empty', /Empty/], ['-5.9', 'burn', /X3-NEW-0001/], ['-2.5', 'error', /over-current/]];
  const view = await until('the page to show the rewrite', async () => {
    const v = await shown(page);
    return after.every(([s, state]) => tileAt(v, s)?.state === state) ? v : null;
  });
  console.log(`the page showed the rewrite ${Date.now() - written} ms after the file was written`);
  checkStates(view, after);
  const serialShown = await page.evaluate(() => {
    const tile = [...document.querySelectorAll('.port')].find((e) => e.dataset.portKey.endsWith('-5.9'));
    const e = tile.querySelector('.port-serial');
    return { text: e.textContent, title: tile.title, clipped: e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1
      || e.getBoundingClientRect().bottom > tile.getBoundingClientRect().bottom };
  });
  check(serialShown.text === 'S/N ' + longSerial && !serialShown.clipped && serialShown.title.includes(longSerial),
    'the long serial: ' + JSON.stringify(serialShown));
  check(view.burnCount === String(doc.burnDevices.length - 1), 'burning count after the rewrite ' + view.burnCount);
  check(await page.evaluate(() => window.notReloaded === true), 'the page reloaded');
}
