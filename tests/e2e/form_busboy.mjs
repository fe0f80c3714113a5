// Reads multipart/form-data forms with busboy, an independent parser, and reports what
// it found as one JSON line per form: {"target", "fields": [[name, value as UTF-8 hex]],
// "files": [[name, filename, mime type, size, sha256]], "error"}.
//
//   node form_busboy.mjs NODE_MODULES_DIR parse FILE...
//       each FILE holds one HTTP request as it arrived (header, empty line, body)
//   node form_busboy.mjs NODE_MODULES_DIR serve HOST LOGDIR
//       an HTTP server on HOST (a loopback address) and a free port, which it prints;
//       each request's report, with the "repository" query value as the server reads
//       it, goes to LOGDIR/NNNN.json, and the answer is
//       "201 Created" for a form busboy read, "400 Bad Request" otherwise
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';

const [modules, mode, ...rest] = process.argv.slice(2);
const busboy = createRequire(join(resolve(modules), 'noop.js'))('busboy');

// Feeds one body to busboy; resolves with the report.
function parse(contentType, chunks, target) {
  return new Promise((resolve) => {
    const report = { target, fields: [], files: [], error: null };
    let bb;
    try {
      // Browsers send file names in UTF-8; busboy's default for them is Latin-1.
      bb = busboy({ headers: { 'content-type': contentType }, defParamCharset: 'utf8' });
    } catch (e) {
      report.error = String(e.message);
      resolve(report);
      return;
    }
    bb.on('field', (name, value) => report.fields.push([name, Buffer.from(value, 'utf8').toString('hex')]));
    bb.on('file', (name, stream, info) => {
      const hash = createHash('sha256');
      let size = 0;
      stream.on('data', (d) => { hash.update(d); size += d.length; });
      stream.on('end', () => report.files.push([name, info.filename, info.mimeType, size, hash.digest('hex')]));
    });
    bb.on('error', (e) => { report.error = String(e.message); resolve(report); });
    bb.on('close', () => resolve(report));
    chunks(bb);
  });
}

if (mode === 'parse') {
  for (const file of rest) {
    const raw = readFileSync(file);
    const end = raw.indexOf('\r\n\r\n');
    const head = raw.subarray(0, end).toString('latin1').split('\r\n');
    const contentType = (head.find((l) => l.toLowerCase().startsWith('content-type:')) || ':').split(/:(.*)/s)[1].trim();
    const target = head[0].split(' ')[1];
    const report = await parse(contentType, (bb) => bb.end(raw.subarray(end + 4)), target);
    process.stdout.write(JSON.stringify(report) + '\n');
  }
} else if (mode === 'serve') {
  const [host, logdir] = rest;
  let count = 0;
  const server = createServer((req, res) => {
    const number = ++count;
    parse(req.headers['content-type'] || '', (bb) => req.pipe(bb), req.url).then((report) => {
      report.repository = new URL(req.url, 'http://peer').searchParams.get('repository');
      writeFileSync(join(logdir, String(number).padStart(4, '0') + '.json'), JSON.stringify(report));
      res.writeHead(report.error ? 400 : 201, { 'Content-Type': 'text/plain' });
      res.end(report.error ? 'bad form' : 'stored');
    });
  });
  server.listen(0, host, () => process.stdout.write(server.address().port + '\n'));
} else {
  console.error('usage: node form_busboy.mjs NODE_MODULES_DIR parse FILE... | serve HOST LOGDIR');
  process.exit(2);
}
