// The agent's side of `serve`'s standard input and output, on raw lines: what
// the SDK client would never send (broken lines, bytes that are not UTF-8,
// a thousand requests at once, cancellations at any moment), and a strict
// account of what came back.
//
//   const agent = startAgent(binary, args, { env });
//   const reply = await agent.request(7, 'tools/call', { name: 'echo', ... });
//   agent.send(value) / agent.write(bytes)   one JSON line / raw bytes, no bookkeeping
//   agent.cancel(7)                          notifications/cancelled for id 7
//   agent.excuse(7)                          no reply is owed for id 7 (the process ends under it
//                                            by design); at most one is still allowed
//   agent.closeStdout()                      the agent stops reading
//   const { code, signal } = await agent.end()   closes stdin, waits for the exit
//   agent.violations()                       every breach of the protocol seen so far
//
// Every stdout line must be a JSON-RPC 2.0 reply (a result object or an error
// with an integer code and a text message) to a request that was sent; a
// request not cancelled is owed exactly one reply, a cancelled one at most one.
import { spawn } from 'node:child_process';

const keyOf = (id) => JSON.stringify(id);

export function startAgent(binary, args, { env = process.env } = {}) {
  const child = spawn(binary, args, { stdio: 'pipe', env });
  const state = {
    pending: new Map(), // key -> {resolve, reply}
    replies: new Map(), // key -> count
    cancelled: new Set(),
    sent: new Set(),
    bad: [],
    lines: [],
    stderr: '',
    rest: '',
    stdoutOpen: true,
  };
  child.stdout.on('data', (chunk) => take(state, chunk.toString('utf8')));
  child.stderr.on('data', (chunk) => { state.stderr += chunk; });
  // A write after the process closed its input is the row's business, not a crash of the test.
  child.stdin.on('error', () => {});
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));

  const agent = {
    pid: child.pid,
    get stderr() { return state.stderr; },
    get lines() { return state.lines; },
    alive: () => child.exitCode === null && child.signalCode === null,
    write: (bytes) => child.stdin.write(bytes),
    send: (value) => child.stdin.write(`${JSON.stringify(value)}\n`),
    request(id, method, params) {
      state.sent.add(keyOf(id));
      const answered = new Promise((resolve) => state.pending.set(keyOf(id), resolve));
      agent.send(params === undefined ? { jsonrpc: '2.0', id, method } : { jsonrpc: '2.0', id, method, params });
      return answered;
    },
    cancel(id) {
      state.cancelled.add(keyOf(id));
      agent.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: id, reason: 'test' } });
    },
    excuse: (id) => state.cancelled.add(keyOf(id)),
    repliesTo: (id) => state.replies.get(keyOf(id)) ?? 0,
    closeStdout() {
      state.stdoutOpen = false;
      child.stdout.destroy();
    },
    async end() {
      child.stdin.end();
      return exited;
    },
    exited,
    kill: () => child.kill('SIGKILL'),
    violations: () => violations(state),
  };
  return agent;
}

function take(state, text) {
  state.rest += text;
  let at = state.rest.indexOf('\n');
  while (at >= 0) {
    const line = state.rest.slice(0, at);
    state.rest = state.rest.slice(at + 1);
    state.lines.push(line);
    judge(state, line);
    at = state.rest.indexOf('\n');
  }
}

function judge(state, line) {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    state.bad.push(`not JSON: ${line.slice(0, 200)}`);
    return;
  }
  const problem = replyProblem(message);
  if (problem) {
    state.bad.push(`${problem}: ${line.slice(0, 200)}`);
    return;
  }
  const key = keyOf(message.id);
  state.replies.set(key, (state.replies.get(key) ?? 0) + 1);
  if (message.id !== null && !state.sent.has(key)) state.bad.push(`a reply to id ${key}, never asked`);
  const resolve = state.pending.get(key);
  state.pending.delete(key);
  resolve?.(message);
}

function replyProblem(message) {
  if (message === null || typeof message !== 'object' || Array.isArray(message)) return 'not an object';
  if (message.jsonrpc !== '2.0') return 'no "jsonrpc": "2.0"';
  if (!('id' in message)) return 'no id';
  if (('result' in message) === ('error' in message)) return 'not exactly one of result and error';
  if ('result' in message) {
    return message.result !== null && typeof message.result === 'object' && !Array.isArray(message.result)
      ? null : 'a result that is not an object';
  }
  const { error } = message;
  if (!error || typeof error !== 'object' || !Number.isInteger(error.code) || typeof error.message !== 'string') {
    return 'a malformed error';
  }
  return null;
}

function violations(state) {
  const found = [...state.bad];
  if (state.rest !== '') found.push(`an unfinished line: ${state.rest.slice(0, 200)}`);
  for (const key of state.sent) {
    const count = state.replies.get(key) ?? 0;
    if (count > 1) found.push(`${count} replies to id ${key}`);
    if (count === 0 && !state.cancelled.has(key)) found.push(`no reply to id ${key}`);
  }
  return found;
}
