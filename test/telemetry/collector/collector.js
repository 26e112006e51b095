// A loopback OTLP/HTTP collector for the telemetry tests. It decodes every
// request to /v1/logs and /v1/metrics with the generated protobuf decoders of
// @opentelemetry/otlp-transformer and appends one JSON line per request
// ({"path": ..., "contentType": ..., "request": ...}) to the output file.
//
//   node collector.js <root.js of otlp-transformer> <mode> <output file>
//
// mode: "ok" answers 200, "fail" answers 500, "hang" never answers,
// "refuse" closes its port again so that connections are refused.
// Prints "port <n>" on standard output once it is ready.
'use strict';

const fs = require('fs');
const http = require('http');

const [rootPath, mode, outputPath] = process.argv.slice(2);
if (!rootPath || !mode || !outputPath) {
  console.error('usage: collector.js <root.js> <ok|fail|hang|refuse> <output file>');
  process.exit(2);
}
const root = require(rootPath);
const proto = root.opentelemetry.proto.collector;
const decoders = {
  '/v1/logs': proto.logs.v1.ExportLogsServiceRequest,
  '/v1/metrics': proto.metrics.v1.ExportMetricsServiceRequest,
};
const responses = {
  '/v1/logs': proto.logs.v1.ExportLogsServiceResponse,
  '/v1/metrics': proto.metrics.v1.ExportMetricsServiceResponse,
};

function record(entry) {
  fs.appendFileSync(outputPath, JSON.stringify(entry) + '\n');
}

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const body = Buffer.concat(chunks);
    const decoder = decoders[request.url];
    const entry = { path: request.url, contentType: request.headers['content-type'] || '' };
    if (!decoder) {
      entry.error = 'unknown path';
    } else {
      try {
        const message = decoder.decode(body);
        entry.request = decoder.toObject(message, { longs: String, enums: Number, bytes: String, arrays: true });
      } catch (error) {
        entry.error = String(error);
      }
    }
    record(entry);
    if (mode === 'hang')
      return; // keep the connection open, never answer
    if (mode === 'fail') {
      response.writeHead(500, { 'Content-Type': 'text/plain' });
      response.end('failing on purpose');
      return;
    }
    const answer = decoder ? responses[request.url].encode({}).finish() : Buffer.alloc(0);
    response.writeHead(decoder && !entry.error ? 200 : 400, { 'Content-Type': 'application/x-protobuf' });
    response.end(answer);
  });
});

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  if (mode === 'refuse') {
    server.close(() => {
      process.stdout.write(`port ${port}\n`);
      setInterval(() => {}, 1 << 30); // stay alive until the test ends us
    });
    return;
  }
  process.stdout.write(`port ${port}\n`);
});

process.on('SIGTERM', () => process.exit(0));
// The test holds our standard input open for as long as it runs.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
