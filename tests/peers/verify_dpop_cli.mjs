// Line-oriented front end of dpop_verifier.mjs for tests written in C++.
// Reads JSON lines {proof, htm, htu, accessToken, nonce, now} on stdin and
// answers each with one JSON line {ok, jkt, header, payload} or {ok, error, code}.
// One verifier serves the whole run, so a jti seen on an earlier line is a replay.
// Usage: node verify_dpop_cli.mjs [--max-skew SECONDS]
import { createInterface } from 'node:readline';
import { makeDpopVerifier } from './dpop_verifier.mjs';

const skewAt = process.argv.indexOf('--max-skew');
const maxSkewSeconds = skewAt > 0 ? Number(process.argv[skewAt + 1]) : 60;
const verifier = makeDpopVerifier({ maxSkewSeconds });

async function answer(line) {
  try {
    const { proof, ...expect } = JSON.parse(line);
    const { jkt, header, payload } = await verifier.verify(proof, expect);
    return { ok: true, jkt, header, payload };
  } catch (e) {
    return { ok: false, error: e.message, code: e.code ?? 'invalid_request' };
  }
}

// Lines are answered strictly in order, one at a time.
for await (const line of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
  if (line.trim() === '') continue;
  process.stdout.write(`${JSON.stringify(await answer(line))}\n`);
}
