// Hostile requests for a running dashboard (usbscan --serve, or the line
// view's): byte ranges, host names of other sites, heads whose framing
// lies. Every one is sent on a connection of its own, all at once; the
// server must answer each as the table says and stay up. As a program:
//   node hostile_http.mjs URL DOCUMENT   (DOCUMENT: api/tree, api/stations)
import net from 'node:net';
import { pathToFileURL } from 'node:url';
import { check, request, residentKiB } from './harness.mjs';

// Sends `text` and reads until the server closes (or `ms` pass).
export function raw(port, text, ms = 15000) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    let closed = false;
    const done = () => resolve({ text: Buffer.concat(chunks).toString('latin1'), closed });
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', () => { closed = true; });
    socket.on('close', done);
    socket.on('error', () => {});
    socket.setTimeout(ms, () => socket.destroy());
    socket.write(text);
  });
}

// The answers in a connection's bytes: status, headers, body (by its
// Content-Length).
function answers(text) {
  const out = [];
  let at = 0;
  while (at < text.length) {
    const headEnd = text.indexOf('\r\n\r\n', at);
    if (headEnd < 0) break;
    const lines = text.slice(at, headEnd).split('\r\n');
    const headers = {};
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
    }
    const length = Number(headers['content-length'] || 0);
    out.push({ status: Number(lines[0].split(' ')[1]), headers, body: text.slice(headEnd + 4, headEnd + 4 + length) });
    at = headEnd + 4 + length;
  }
  return out;
}

const head = (target, host, extra = '') => `GET /${target} HTTP/1.1\r\nHost: ${host}\r\n${extra}\r\n`;

// [what, request text, check(answers, whole document, closed)] for a
// server at `port` whose document is at `doc`.
function cases(port, doc) {
  const here = `127.0.0.1:${port}`;
  const whole = (a, d) => a.length === 1 && a[0].status === 200 && a[0].body === d &&
    a[0].headers['content-length'] === String(Buffer.byteLength(d, 'latin1')) && !a[0].headers['content-range'] &&
    a[0].headers['accept-ranges'] === 'none';
  const refused = (status) => (a, d, closed) => a.length === 1 && a[0].status === status && closed;
  // Each the whole file, 2,700 times over, within the line's 8 KiB.
  const ranges2700 = 'bytes=' + Array(2700).fill('0-').join(',');
  return [
    // Numbers past 64 bits: once the end of the process in a build whose
    // C++ run time was linked in twice.
    ['a start past 64 bits', head(doc, here, 'Range: bytes=99999999999999999999-\r\n'), (a) => a.length === 1 && a[0].status !== 206],
    ['a suffix past 64 bits, on a missing path', head('nope', here, 'Range: bytes=-99999999999999999999\r\n'), (a) => a.length === 1 && a[0].status !== 206],
    ['an end past 64 bits', head(doc, here, 'Range: bytes=0-99999999999999999999\r\n'), (a) => a.length === 1 && a[0].status !== 206],
    // Ranges past the document's end: once heap bytes behind it.
    ['a range past the end', head(doc, here, 'Range: bytes=88000-99999999\r\n'), whole],
    ['a start past the end', head(doc, here, 'Range: bytes=99999999-\r\n'), whole],
    ['two ranges', head(doc, here, 'Range: bytes=0-1,3-4\r\n'), whole],
    // Ranges are never read: however many, the answer is the whole file.
    ['2,700 ranges', head('station.js', here, `Range: ${ranges2700}\r\n`),
      (a) => a.length === 1 && a[0].status === 200 && a[0].headers['accept-ranges'] === 'none' && !a[0].headers['content-range']],
    // Names that are not this server's: a rebound name of another site.
    ['another site\'s name', head(doc, 'evil.example'), refused(421)],
    ['another site\'s name with the port', head(doc, `evil.example:${port}`), refused(421)],
    ['a name that begins like the address', head(doc, `127.0.0.1.evil.example:${port}`), refused(421)],
    ['a port that is not one', head(doc, '127.0.0.1:80x'), refused(421)],
    ['no Host at all', `GET /${doc} HTTP/1.1\r\n\r\n`, refused(421)],
    ['localhost', head(doc, `LocalHost:${port}`), (a, d) => a.length === 1 && a[0].status === 200 && a[0].body === d],
    // After a refusal nothing more is read: a request hidden in the rest
    // of a bad head is not answered.
    ['a bad request line, a request in its head', 'BAD\r\n' + head('', here) + head('', here), refused(400)],
    ['a length that is no number, then a request', head('', here, 'Content-Length: x\r\n') + head('', here), refused(400)],
    ['a GET whose body is a request', head('', here, 'Content-Length: 46\r\n') + head('', here), refused(400)],
    ['a chunked GET', head('', here, 'Transfer-Encoding: chunked\r\n') + '0\r\n\r\n' + head('', here), refused(400)],
    ['a 12 KB head of short request lines', 'BAD\r\n' + `GET / HTTP/1.1\r\n`.repeat(12 * 1024 / 16) + '\r\n', (a, d, closed) => a.length <= 1 && closed],
    ['a refused method with a body, then a request', `POST /${doc} HTTP/1.1\r\nHost: ${here}\r\nContent-Length: 30\r\n\r\n` + head('', here), refused(405)],
    ['two good requests on one connection', head(doc, here) + head(doc, here, 'Connection: close\r\n'), (a, d) => a.length === 2 && a.every((x) => x.status === 200 && x.body === d)],
  ];
}

// Throws with the first case that is not answered as it should be. With
// the server's pid, its memory is held to a bound too.
export async function checkHostileRequests(url, doc, pid) {
  const port = Number(new URL(url).port);
  const document = (await request(url + doc)).body;
  // All at once: a kept-alive connection waits out the server's idle time
  // (5 s) before it closes, and no case needs another's to be over.
  await Promise.all(cases(port, doc).map(async ([what, text, expected]) => {
    const got = await raw(port, text);
    const parsed = answers(got.text);
    check(expected(parsed, document, got.closed),
      `${what}: ${parsed.length} answers (${parsed.map((x) => x.status).join(' ')}), ` +
      `${got.closed ? 'closed' : 'left open'}: ${got.text.slice(0, 300)}`);
    check((await request(url + doc)).status === 200, `${what}: the server did not answer after it`);
  }));
  // 100 connections each asking for 2,700 ranges and never reading: once
  // gigabytes of parts waiting to be sent.
  const before = pid ? residentKiB(pid) : 0;
  const greedy = await Promise.all(Array.from({ length: 100 }, () => new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.pause();
      socket.write(cases(port, doc)[6][1]);
      resolve(socket);
    });
    socket.on('error', () => {});
  })));
  await new Promise((r) => setTimeout(r, 500));
  check((await request(url + doc)).status === 200, 'the server did not answer beside 100 greedy readers');
  if (pid && process.env.VORN_SANITIZED !== '1') {
    const grown = residentKiB(pid) - before;
    check(grown < 64 * 1024, `100 readers of 2,700 ranges each grew memory by ${grown} KiB`);
  }
  for (const socket of greedy) socket.destroy();
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [url, doc] = process.argv.slice(2);
  await checkHostileRequests(url, doc);
  console.log('ok');
}
