// usbscan --serve over HTTP, as browsers, scripts and hostile clients use
// it: node server_test.mjs USBSCAN FIXTURES WORK
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  check, freshStation, openEvents, putJson, readJson, request, residentKiB, startServer, until,
} from './harness.mjs';
import { checkHostileRequests, raw as rawAnswer } from './hostile_http.mjs';

const [usbscan, fixtures, work] = process.argv.slice(2);
const topology = freshStation(fixtures, work);

function step(name) {
  console.log('--', name);
}

// The document --json prints for the file as it is now.
const jsonOf = (file) => execFileSync(usbscan, ['--topology', file, '--json'], { encoding: 'utf8' });

// A raw connection, for what an HTTP library would not send.
const raw = async (port, text) => (await rawAnswer(port, text)).text;

const server = await startServer(usbscan, topology);
// Clients that never finish a request: one silent, one sending half a
// head. The server hangs up on them once the head's time is up (10 s),
// whatever else goes on meanwhile; they are looked at last.
const slow = ['', 'GET / HTTP/1.1\r\nHost: x\r\n'].map((text) => {
  const socket = net.connect(server.port, '127.0.0.1', () => socket.write(text));
  socket.on('error', () => {});
  socket.resume();  // what the server answers is read, so that its close is seen
  socket.on('close', () => { socket.hungUp = Date.now(); });
  socket.opened = Date.now();
  return socket;
});
try {
  step('/api/tree is the document usbscan --json prints');
  const tree = await request(server.url + 'api/tree');
  check(tree.status === 200, 'GET /api/tree: ' + tree.status);
  check(tree.headers['content-type'] === 'application/json', 'content type ' + tree.headers['content-type']);
  check(tree.body === jsonOf(topology), '/api/tree differs from usbscan --json');

  step('every answer: its own scripts and styles only, no sniffing, no CORS');
  for (const target of ['', 'station.js', 'dashboard.css', 'api/tree', 'missing']) {
    const answer = await request(server.url + target, { headers: { Origin: 'http://elsewhere.example' } });
    const csp = answer.headers['content-security-policy'] || '';
    check(/default-src 'none'/.test(csp) && /script-src 'self'(;|$)/.test(csp) && /style-src 'self'(;|$)/.test(csp),
      `/${target}: Content-Security-Policy "${csp}"`);
    check(answer.headers['x-content-type-options'] === 'nosniff', `/${target}: no nosniff`);
    check(!Object.keys(answer.headers).some((h) => h.startsWith('access-control-')), `/${target}: CORS headers`);
  }
  const page = await request(server.url);
  check(page.status === 200 && page.headers['content-type'].startsWith('text/html'), 'GET /: ' + page.status);
  check(!/<script(?![^>]*\bsrc=)[^>]*>/i.test(page.body), 'the page has an inline script');
  check(!/\bstyle=|<style/i.test(page.body), 'the page has inline styles');
  check(!/(src|href)="(https?:)?\/\//i.test(page.body), 'the page loads something from elsewhere');

  step('other methods 405, other paths 404');
  const cases = [
    ['POST', 'api/tree', 405], ['PUT', '', 405], ['DELETE', 'api/events', 405], ['PATCH', 'api/tree', 405],
    ['OPTIONS', '', 405], ['TRACE', '', 405], ['BREW', '', 405],
    ['GET', 'nope', 404], ['GET', 'api/tree/', 404], ['GET', 'api', 404], ['GET', '../../etc/passwd', 404],
    ['HEAD', '', 200], ['GET', 'api/tree?x=1', 200],
  ];
  for (const [method, target, status] of cases) {
    const answer = await request(server.url + target, { method, body: method === 'POST' ? 'a=1' : undefined });
    check(answer.status === status, `${method} /${target}: ${answer.status}, expected ${status}`);
    if (status === 405) check(answer.headers.allow === 'GET, HEAD', `${method}: Allow ${answer.headers.allow}`);
  }

  step('byte ranges, other sites\' host names and lying heads: answered whole, refused, closed');
  await checkHostileRequests(server.url, 'api/tree', server.pid);

  step('oversized requests are refused and change nothing');
  const longHeaders = 'GET / HTTP/1.1\r\nHost: x\r\n' + ('X-Filler: ' + 'a'.repeat(1000) + '\r\n').repeat(64) + '\r\n';
  check(!(await raw(server.port, longHeaders)).startsWith('HTTP/1.1 200'), 'a 64 KiB request head was answered');
  const longUrl = 'GET /' + 'a'.repeat(20000) + ' HTTP/1.1\r\nHost: x\r\n\r\n';
  check(!(await raw(server.port, longUrl)).startsWith('HTTP/1.1 200'), 'a 20 KB URL was answered');
  check((await request(server.url + 'api/tree')).status === 200, '/api/tree after the oversized requests');

  step('100 event streams and /api/tree at once, in bounded memory');
  const before = residentKiB(server.pid);
  const openFiles = () => fs.readdirSync(`/proc/${server.pid}/fd`).length;
  const filesBefore = openFiles();
  const rounds = [];
  for (let round = 0; round < 3; ++round) {
    const streams = await Promise.all(Array.from({ length: 100 }, () => openEvents(server.url).ready));
    await until('the state on every stream', () => streams.every((s) => s.events.length >= 1));
    for (const s of streams) {
      check(s.status === 200 && s.headers['content-type'] === 'text/event-stream', 'stream: ' + s.status);
      check(s.events[0].change === 'scan' && s.events[0].scan.version === 1, 'a stream began with ' + s.events[0].change);
    }
    const answers = await Promise.all(Array.from({ length: 60 }, () => request(server.url + 'api/tree')));
    check(answers.every((a) => a.status === 200 && a.body === answers[0].body), '/api/tree beside 100 streams: ' + answers.map((a) => a.status).join(' '));
    if (round === 0) {
      step('every stream sees the change');
      const station = readJson(topology);
      station.hostControllers[0].rootHub.ports[1].hub.ports[2] = null;  // the board at 2.3 leaves
      putJson(topology, station);
      await until('burn-left on every stream',
        () => streams.every((s) => s.events.some((e) => e.change === 'burn-left' && /-2\.3$/.test(e.portKey))));
      const tree2 = await request(server.url + 'api/tree');
      check(tree2.body === jsonOf(topology), '/api/tree after the change differs from usbscan --json');
    }
    rounds.push(residentKiB(server.pid));
    for (const s of streams) s.close();
    // A page that goes away gives its connection back at once, not at the
    // stream's next write.
    await until('the server to let go of the closed streams', () => openFiles() <= filesBefore + 2, 3000);
  }
  console.log(`resident memory: ${before} KiB before, ${rounds.join(' KiB, ')} KiB with 100 streams`);
  if (process.env.VORN_SANITIZED === '1') {
    console.log('(a sanitizer\'s own memory: not held to the bounds)');
  } else {
    check(rounds[0] < before + 64 * 1024, 'memory grew by more than 64 MiB for 100 streams');
    // The first rounds fill the allocator's per-thread arenas; after that
    // streams that come and go cost nothing that stays.
    check(rounds[2] < rounds[1] + 4 * 1024, 'a third round of 100 streams grew memory by more than 4 MiB');
  }

  step('connections past the limit are turned away, and the server recovers');
  const idle = await Promise.all(Array.from({ length: 300 }, () => new Promise((resolve) => {
    const socket = net.connect(server.port, '127.0.0.1', () => resolve(socket));
    socket.answer = '';
    socket.on('data', (d) => { socket.answer += d; });
    socket.on('error', () => {});
  })));
  await until('503 for the connections past the limit',
    () => idle.filter((s) => s.answer.startsWith('HTTP/1.1 503')).length >= 300 - 256);
  for (const s of idle) s.destroy();
  await until('/api/tree once they are gone',
    async () => (await request(server.url + 'api/tree').catch(() => ({}))).status === 200);

  step('clients that never finish a request are hung up on');
  await until('the server to hang up on slow clients', () => slow.every((c) => c.hungUp), 20000);
  for (const c of slow) check(c.hungUp - c.opened >= 9000, 'a slow client was dropped before its time was up');
} finally {
  for (const c of slow) c.destroy();
  const end = await server.stop('SIGTERM');
  check(end.code === 0, 'usbscan --serve ended with ' + JSON.stringify(end) + ': ' + server.stderr());
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  step(signal + ' closes the streams and ends with 0');
  const s = await startServer(usbscan, topology);
  const stream = await openEvents(s.url).ready;
  await until('the first event', () => stream.events.length >= 1);
  const end = await s.stop(signal);
  check(end.code === 0 && end.signal === null, `${signal}: ended with ${JSON.stringify(end)}: ${s.stderr()}`);
  await until('the stream closed', () => stream.ended);
}

step('a port in use is refused with a message, not shared');
{
  const a = await startServer(usbscan, topology);
  let failed = null;
  try {
    await startServer(usbscan, topology, '127.0.0.1:' + a.port);
  } catch (e) {
    failed = e.message;
  }
  await a.stop();
  check(failed && /cannot listen on 127\.0\.0\.1:\d+/.test(failed), 'a second server on the same port: ' + failed);
}
console.log('ok');
