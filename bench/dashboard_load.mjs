// The dashboard under load: usbscan --serve on a 500-device topology that
// is rewritten every 100 ms, with CLIENTS event streams reading it. Prints
// the server's resident memory idle, with the clients, and after they
// left, and how far the streams were behind the file once the rewrites
// stopped. Bounded in time; the server and the clients are on 127.0.0.1
// and the server is stopped by its pid.
//   node bench/dashboard_load.mjs USBSCAN [CLIENTS] [SECONDS]
// Linux (reads /proc).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const [usbscan, clientsArg = '200', secondsArg = '20'] = process.argv.slice(2);
const clients = Number(clientsArg);
const seconds = Number(secondsArg);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dashboard-load-'));
const file = path.join(work, 'station.json');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// 500 boards on 4 controllers of 5 hubs of 25 ports; `gone` leaves one
// board out, so that every rewrite is a change.
function topology(gone) {
  let serial = 0;
  const board = () => {
    const n = serial++;
    return n === gone ? null : {
      device: {
        hardwareIds: ['USB\\VID_5A17&PID_C003&REV_0100', 'USB\\VID_5A17&PID_C003'],
        interfacePath: `\\\\?\\USB#VID_5A17&PID_C003#X3-${n}#{a5dcbf10-6530-11d2-901f-00c04fb951ed}`,
        manufacturer: 'Vorn', product: 'X3 board', serial: `X3-${n}`,
      },
    };
  };
  const hub = (c, h) => ({ hub: { name: `USB#VID_2109&PID_2817#6&${c}&${h}#{f18a0e88-c30c-11d0-8815-00a0c906bed8}`,
    ports: Array.from({ length: 25 }, board) } });
  return { version: 1, hostControllers: Array.from({ length: 4 }, (_, c) => ({
    description: `Bench Host Controller ${c}`,
    rootHub: { name: `USB#ROOT_HUB30#4&${c}#{f18a0e88-c30c-11d0-8815-00a0c906bed8}`,
      ports: Array.from({ length: 5 }, (_, h) => hub(c, h)) },
  })) };
}
function put(gone) {
  fs.writeFileSync(file + '.new', JSON.stringify(topology(gone)));
  fs.renameSync(file + '.new', file);
}
const resident = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);

put(-1);
const server = spawn(usbscan, ['--serve', '127.0.0.1:0', '--topology', file], { stdio: ['ignore', 'pipe', 'inherit'] });
let stopped = false;
const stop = () => { if (!stopped) { stopped = true; process.kill(server.pid, 'SIGTERM'); } };
process.on('exit', () => { stop(); fs.rmSync(work, { recursive: true, force: true }); });
const url = await new Promise((resolve, reject) => {
  let out = '';
  server.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/http:\/\/[^\s]+\//);
    if (m) resolve(m[0]);
  });
  server.on('exit', () => reject(new Error('usbscan ended before it served')));
});
await sleep(1000);
const idle = resident(server.pid);

// Each stream keeps the time its last event came and the last board gone
// that it has heard of (burn-left names the port; burn-arrived the one back).
let rewriting = false;
const streams = [];
for (let i = 0; i < clients; ++i) {
  const s = { events: 0, last: 0, gap: 0, request: null };
  s.request = http.get(url + 'api/events', { agent: false }, (res) => {
    res.setEncoding('utf8');
    res.on('data', (d) => {
      const now = Date.now();
      if (s.last && rewriting) s.gap = Math.max(s.gap, now - s.last);
      s.events += (d.match(/(^|\n)data: /g) || []).length;
      s.last = now;
    });
    res.on('error', () => {});
  });
  s.request.on('error', () => {});
  streams.push(s);
}
await sleep(1000);

const end = Date.now() + seconds * 1000;
setTimeout(() => { rewriting = true; }, 1000);  // after the first rewrite's wake
let writes = 0;
let peak = 0;
while (Date.now() < end) {
  put(writes % 500);
  ++writes;
  await sleep(100);
  if (writes % 10 === 0) peak = Math.max(peak, resident(server.pid));
}
const lastWrite = Date.now();
rewriting = false;
// The last change settles (250 ms by default) and reaches every stream.
const quiet = async () => {
  for (;;) {
    const before = streams.map((s) => s.events);
    await sleep(500);
    if (streams.every((s, i) => s.events === before[i])) return;
  }
};
await quiet();
const behind = Math.max(...streams.map((s) => s.last)) - lastWrite;
const loaded = resident(server.pid);
for (const s of streams) s.request.destroy();
// The server ends connection threads idle for 5 s.
await sleep(8000);
const after = resident(server.pid);
console.log(`${clients} streams, ${writes} rewrites of a 500-device topology, every 100 ms, ${seconds} s`);
console.log(`resident: ${(idle / 1024).toFixed(1)} MB idle, ${(peak / 1024).toFixed(1)} MB at most with the streams, ` +
  `${(loaded / 1024).toFixed(1)} MB at the end, ${(after / 1024).toFixed(1)} MB 8 s after they left`);
console.log(`events per stream: ${Math.min(...streams.map((s) => s.events))} to ${Math.max(...streams.map((s) => s.events))}; ` +
  `while the file changed, at most ${Math.max(...streams.map((s) => s.gap))} ms between two; ` +
  `the last one came ${behind} ms after the last rewrite`);
stop();
