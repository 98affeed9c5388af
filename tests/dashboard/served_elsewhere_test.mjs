// The dashboard as another build serves it (usbscan.exe under Wine, its
// runner named by VORN_USBSCAN_RUNNER), held to what the Linux server's
// tests hold it to: the page, /api/tree as --json prints it, the event
// stream following a rewrite, the hostile requests' table, a head too large
// and one that never ends, and the page in Chromium.
//   node served_elsewhere_test.mjs USBSCAN FIXTURES WORK NPM_PREFIX CHROMIUM
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  check, command, freshStation, openEvents, putJson, readJson, request, startServer, until,
} from './harness.mjs';
import { checkHostileRequests, raw } from './hostile_http.mjs';
import { checkFollowsRewrite, checkStationShown, launchBrowser } from './page_checks.mjs';

const [usbscan, fixtures, work, npmPrefix, chromium] = process.argv.slice(2);
const topology = freshStation(fixtures, work);
const step = (name) => console.log('--', name);
const jsonOf = (file) => execFileSync(...command(usbscan, ['--topology', file, '--json']), { encoding: 'utf8' });

const server = await startServer(usbscan, topology);
// A head that never ends: hung up on once its time (10 s) is up, with a
// refusal, as the Linux server does.
const never = net.connect(server.port, '127.0.0.1', () => never.write('GET / HTTP/1.1\r\nHost: x\r\n'));
never.answer = '';
never.opened = Date.now();
never.on('data', (d) => { never.answer += d; });
never.on('error', () => {});
never.on('close', () => { never.hungUp = Date.now(); });
let browser = null;
try {
  step('the page and /api/tree, the document --json prints');
  const page = await request(server.url);
  check(page.status === 200 && page.headers['content-type'] === 'text/html; charset=utf-8', 'GET /: ' + page.status);
  check(page.body === fs.readFileSync(path.join(fixtures, '..', '..', 'tools', 'usbscan', 'web', 'index.html'), 'utf8'),
    'GET / is not the page');
  const tree = await request(server.url + 'api/tree');
  check(tree.status === 200 && tree.headers['content-type'] === 'application/json', 'GET /api/tree: ' + tree.status);
  check(tree.body === jsonOf(topology), '/api/tree differs from usbscan --json');

  step('the event stream carries a rewrite');
  const stream = await openEvents(server.url).ready;
  await until('the state on the stream', () => stream.events.length >= 1);
  check(stream.events[0].change === 'scan', 'the stream began with ' + stream.events[0].change);
  const station = readJson(topology);
  station.hostControllers[0].rootHub.ports[1].hub.ports[2] = null;  // the board at 2.3 leaves
  putJson(topology, station);
  await until('burn-left on the stream',
    () => stream.events.some((e) => e.change === 'burn-left' && /-2\.3$/.test(e.portKey)));
  check((await request(server.url + 'api/tree')).body === jsonOf(topology), '/api/tree after the rewrite');
  stream.close();

  step('hostile requests, as on Linux');
  await checkHostileRequests(server.url, 'api/tree');
  const tooLarge = 'GET / HTTP/1.1\r\nHost: x\r\n' + ('X-Filler: ' + 'a'.repeat(1000) + '\r\n').repeat(64) + '\r\n';
  const refused = await raw(server.port, tooLarge);
  check(refused.text.startsWith('HTTP/1.1 400 Bad Request\r\n') && refused.closed, 'a 64 KiB head: ' + refused.text.slice(0, 80));

  step('the page in Chromium');
  putJson(topology, readJson(path.join(fixtures, 'station-40.json')));
  browser = await launchBrowser(npmPrefix, chromium);
  const tab = await browser.newPage();
  await tab.setViewport({ width: 1920, height: 1080 });
  await tab.goto(server.url);
  const doc = await checkStationShown(tab, server);
  await checkFollowsRewrite(tab, topology, doc);
  await tab.screenshot({ path: path.join(work, 'station.png') });

  step('a head that never ends is refused once its time is up');
  await until('the hang-up', () => never.hungUp, 20000);
  check(never.hungUp - never.opened >= 9000, 'hung up before the head\'s time was up');
  check(never.answer.startsWith('HTTP/1.1 400 Bad Request\r\n'), 'the unfinished head: ' + never.answer.slice(0, 80));
} finally {
  never.destroy();
  if (browser) await browser.close();
  // Ctrl-C, as Wine hands SIGINT to a console program.
  const end = await server.stop('SIGINT');
  check(end.code === 0, 'usbscan --serve ended with ' + JSON.stringify(end) + ': ' + server.stderr());
}
console.log('ok');
