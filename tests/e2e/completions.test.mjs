// Bash and zsh completion load the way the shells load them and offer what
// the program's usage text names: the commands, then each command's options.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { repoRoot } from '../peers/sandbox.mjs';
import { usageForms } from './support/usage.mjs';

const bashScript = path.join(repoRoot, 'completions', 'halvane-mcp.bash');
const zshDir = path.join(repoRoot, 'completions');
const bashCompletion = '/usr/share/bash-completion/bash_completion';
const scratch = mkdtempSync(path.join(tmpdir(), 'halvane-completions-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// What bash offers for the command line `words`, the last being the word under the cursor.
function bashComplete(words) {
  const quoted = words.map((w) => `'${w}'`).join(' ');
  const script = [
    existsSync(bashCompletion) ? `source ${bashCompletion}` : '',
    `source '${bashScript}'`,
    'complete -p halvane-mcp >/dev/null',
    `COMP_WORDS=(${quoted}); COMP_CWORD=$((\${#COMP_WORDS[@]} - 1))`,
    'COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}',
    '_halvane_mcp halvane-mcp "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"',
    'printf "%s\\n" "${COMPREPLY[@]}"',
  ].join('\n');
  const out = execFileSync('bash', ['--norc', '--noprofile', '-c', script], { cwd: scratch, encoding: 'utf8' });
  return out.split('\n').filter(Boolean).sort();
}

const sorted = (list) => [...list].sort();

test('bash: commands first, then each command\'s options, each once, files for certificates', () => {
  const forms = usageForms();
  assert.deepEqual(bashComplete(['halvane-mcp', '']),
    sorted(['login', 'logout', 'serve', 'doctor', 'help', '--help', '-h', '--version', '-V']));
  for (const form of forms) {
    const lead = ['halvane-mcp', form.command, ...(form.flag ? [form.flag] : [])];
    const label = lead.join(' ');
    const first = sorted(form.command === 'login' && !form.flag ? [...form.options, '--device'] : form.options);
    assert.deepEqual(bashComplete([...lead, '']), first, label);
    // An option already given is not offered again, and its value is not taken for an option.
    const [given, ...rest] = form.options;
    assert.deepEqual(bashComplete([...lead, given, 'VALUE', '']), sorted(rest), `${label} ${given}`);
    assert.deepEqual(bashComplete([...lead, given, '']), [], `${label}: the value of ${given}`);
  }
  execFileSync('touch', [path.join(scratch, 'ca.pem')]);
  assert.deepEqual(bashComplete(['halvane-mcp', 'serve', '--seat-cert', 'c']), ['ca.pem']);
});

// zsh's completion functions are replaced by ones that print what they were
// given, so the test sees what _halvane-mcp asks the completion system for.
function zshComplete(words) {
  const script = [
    `fpath=('${zshDir}' $fpath)`,
    `autoload -Uz compinit && compinit -u -d '${path.join(scratch, 'zcompdump')}'`,
    '[[ ${_comps[halvane-mcp]} == _halvane-mcp ]] || { print "not registered"; exit 1 }',
    'autoload -Uz _halvane-mcp',
    '_describe() { local -a list=("${(@P)${@[-1]}}"); print -l -- ${list%%:*} }',
    'compadd() { print -l -- "${@[2,-1]}" }',
    '_arguments() { local spec; for spec in "$@"; do [[ $spec == --* ]] && print -r -- ${spec%%\\[*}; done }',
    `words=(${words.map((w) => `'${w}'`).join(' ')}); CURRENT=\${#words}`,
    '_halvane-mcp',
  ].join('\n');
  const out = execFileSync('zsh', ['-f', '-c', script], { cwd: scratch, encoding: 'utf8' });
  return out.split('\n').filter(Boolean).sort();
}

test('zsh: registered by compinit for halvane-mcp, with the commands and each command\'s options', () => {
  assert.deepEqual(zshComplete(['halvane-mcp', '']),
    sorted(['login', 'logout', 'serve', 'doctor', 'help', '--help', '-h', '--version', '-V']));
  for (const form of usageForms()) {
    const lead = ['halvane-mcp', form.command, ...(form.flag ? [form.flag] : [])];
    const expected = sorted(form.command === 'login' && !form.flag ? [...form.options, '--device'] : form.options);
    assert.deepEqual(zshComplete([...lead, '']), expected, lead.join(' '));
  }
});
