// What the dashboard tests need: usbscan --serve really started on a free
// port of 127.0.0.1 (it picks one and prints it), stopped by its process
// id; topology files rewritten as a careful writer does; waiting for a
// condition.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

// The command that runs usbscan with `args`: the program itself, or
// through the program VORN_USBSCAN_RUNNER names (wine, for usbscan.exe).
export function command(usbscan, args) {
  const runner = process.env.VORN_USBSCAN_RUNNER;
  return runner ? [runner, [usbscan, ...args]] : [usbscan, args];
}

export function startServer(usbscan, topology, address = '127.0.0.1:0', more = []) {
  const [program, args] = command(usbscan, ['--serve', address, '--topology', topology, ...more]);
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('usbscan printed no address within 10 s: ' + err)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const match = out.match(/http:\/\/[^\s]+\//);
      if (match) {
        clearTimeout(timer);
        resolve(match[0]);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`usbscan ended (${code ?? signal}) before it served: ${err}`));
    });
  });
  return url.then((u) => ({
    url: u,
    port: Number(new URL(u).port),
    pid: child.pid,
    exited,
    stderr: () => err,
    stop(signal = 'SIGTERM') {
      process.kill(child.pid, signal);
      return exited;
    },
  }));
}

// WORK emptied, with the 40-port station of FIXTURES in it: its path.
export function freshStation(fixtures, work) {
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const topology = path.join(work, 'station.json');
  fs.copyFileSync(path.join(fixtures, 'station-40.json'), topology);
  return topology;
}

export function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// Replaces the file in one step.
export function putJson(file, value) {
  fs.writeFileSync(file + '.new', JSON.stringify(value, null, 1));
  fs.renameSync(file + '.new', file);
}

export async function until(what, condition, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One request; the whole answer.
export function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('no answer within 10 s: ' + method + ' ' + url)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// An event stream read as a browser reads it: the data of every event.
export function openEvents(url) {
  const stream = { events: [], ended: false, status: 0, request: null };
  stream.ready = new Promise((resolve, reject) => {
    stream.request = http.get(url + 'api/events', { agent: false }, (res) => {
      stream.status = res.statusCode;
      stream.headers = res.headers;
      let buffer = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        buffer += d;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = block.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6));
          if (data.length) stream.events.push(JSON.parse(data.join('\n')));
        }
      });
      res.on('end', () => { stream.ended = true; });
      res.on('error', () => { stream.ended = true; });
      resolve(stream);
    });
    stream.request.on('error', (e) => { stream.ended = true; reject(e); });
  });
  stream.close = () => stream.request.destroy();
  return stream;
}

// The resident memory of a process, in KiB.
export function residentKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+)/)[1]);
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}
