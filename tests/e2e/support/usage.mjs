// The commands and options as the built program states them in its usage
// text, so that the manual page, the completions and the README are checked
// against the program and not against a copy of its tables.
import { execFileSync } from 'node:child_process';

import { halvaneBinary } from '../../peers/sandbox.mjs';

// [{ command: 'login', flag: '--device' | '', options: ['--issuer', ...] }], one per usage line.
export function usageForms() {
  const text = execFileSync(halvaneBinary(), ['--help'], { encoding: 'utf8' });
  return text.split('\n')
    .filter((line) => line.startsWith('  halvane-mcp '))
    .map((line) => {
      const words = line.trim().split(/\s+/).slice(1);
      const command = words[0];
      const flag = words.includes('--device') ? '--device' : '';
      const options = words.map((w) => w.replace(/^\[/, '')).filter((w) => w.startsWith('--') && w !== flag);
      return { command, flag, options };
    });
}
