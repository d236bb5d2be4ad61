// The agent's side of a bridge: newline-delimited JSON-RPC over a child's
// stdin and stdout. Hand-written rather than the SDK's client so that what the
// driver spends per call is small and the same whichever bridge it drives.
import { spawn } from 'node:child_process';
import { performance } from 'node:perf_hooks';

const stderrKeep = 4096;

export class StdioClient {
  /** Starts the bridge at once; `spawnedAt` is the performance.now() of the spawn. */
  constructor(command, args, { env = process.env } = {}) {
    this.pending = new Map();
    this.nextId = 1;
    this.stderrTail = '';
    this.partial = '';
    this.spawnedAt = performance.now();
    this.child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => this.takeOutput(chunk));
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderrTail = (this.stderrTail + chunk).slice(-stderrKeep);
    });
    // A bridge that has exited no longer reads; writes then fail with EPIPE,
    // which the exit handler below already reports.
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => {
      this.child.once('error', (error) => {
        this.stderrTail += error.message;
        resolve({ code: null, signal: null });
      });
      this.child.once('exit', (code, signal) => resolve({ code, signal }));
    });
    this.exited.then((outcome) => {
      this.exit = outcome;
      const why = new Error(`the bridge exited (${outcome.signal ?? outcome.code}): ${this.lastStderrLine()}`);
      for (const { reject } of this.pending.values()) reject(why);
      this.pending.clear();
    });
  }

  lastStderrLine() {
    const lines = this.stderrTail.split('\n').map((l) => l.trim()).filter(Boolean);
    return lines.at(-1) ?? 'nothing on stderr';
  }

  takeOutput(chunk) {
    const lines = (this.partial + chunk).split('\n');
    this.partial = lines.pop();
    for (const line of lines) {
      if (line.trim() === '') continue;
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        continue; // not a reply; a bridge that prints anything else is not our business here
      }
      const waiter = this.pending.get(message.id);
      if (waiter) {
        this.pending.delete(message.id);
        waiter.resolve(message);
      }
    }
  }

  /** Sends one request; resolves with the whole reply (result or error), rejects if the bridge exits. */
  request(method, params) {
    if (this.exit) return Promise.reject(new Error(`the bridge has exited: ${this.lastStderrLine()}`));
    const id = this.nextId++;
    const line = JSON.stringify({ jsonrpc: '2.0', id, method, params });
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(`${line}\n`);
    });
  }

  notify(method, params) {
    if (!this.exit) this.child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method, params })}\n`);
  }

  /** Ends stdin as a host does, then stops a bridge that lingers; always resolves. */
  async close(graceMs = 3000) {
    this.child.stdin.end();
    const late = (ms) => new Promise((resolve) => setTimeout(resolve, ms, 'late').unref());
    if (await Promise.race([this.exited, late(graceMs)]) !== 'late') return this.exited;
    this.child.kill('SIGTERM');
    if (await Promise.race([this.exited, late(2000)]) !== 'late') return this.exited;
    this.child.kill('SIGKILL');
    return this.exited;
  }
}
