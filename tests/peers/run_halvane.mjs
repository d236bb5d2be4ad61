// Runs the built binary once and gathers what it wrote. With `tty`, `script`
// gives the program a terminal of its own, so a password is read from
// /dev/tty exactly as a person would type it. `answers` are typed one at a
// time, each once the program shows its `prompt`; without them `input` is
// all the program's standard input.
import { spawn } from 'node:child_process';

import { halvaneBinary } from './sandbox.mjs';

export function runHalvane(args, { input = '', tty = false, answers = null, env, cwd } = {}) {
  return new Promise((resolve) => {
    const options = { stdio: 'pipe', env: env ?? process.env, cwd };
    const quoted = [halvaneBinary(), ...args].map((a) => `'${a.replaceAll("'", "'\\''")}'`).join(' ');
    const child = tty
      ? spawn('script', ['-qec', quoted, '/dev/null'], options)
      : spawn(halvaneBinary(), args, options);
    let out = '';
    let err = '';
    const pending = answers ? [...answers] : null;
    let seen = 0;
    child.stdout.on('data', (c) => {
      out += c;
      while (pending?.length) {
        const at = out.indexOf(pending[0].prompt, seen);
        if (at < 0) break;
        seen = at + pending[0].prompt.length;
        const { text } = pending.shift();
        if (pending.length) child.stdin.write(text);
        else child.stdin.end(text);
      }
    });
    child.stderr.on('data', (c) => { err += c; });
    child.on('close', (code) => resolve({ code, out, err }));
    if (!pending) child.stdin.end(input);
  });
}
