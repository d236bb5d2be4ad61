// What a bridge costs the machine, read from /proc for a process and every
// process below it: a bridge may be a launcher that runs the real work in a
// child (node behind a shell shim), and that child's cost is the bridge's too.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

function clockTicksPerSecond() {
  try {
    return Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
  } catch {
    return 100;
  }
}

export const ticksPerSecond = clockTicksPerSecond();

// Fields after the command name, which sits in parentheses and may itself hold
// spaces or parentheses; so split after the last ')'.
function statFields(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null; // gone since the directory was listed
  }
}

/** The pid and all its live descendants. */
export function processTree(rootPid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const fields = statFields(name);
    if (!fields) continue;
    const ppid = Number(fields[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const tree = [];
  const pending = [rootPid];
  while (pending.length > 0) {
    const pid = pending.pop();
    tree.push(pid);
    pending.push(...(children.get(pid) ?? []));
  }
  return tree;
}

/**
 * CPU seconds (user + system, all threads, plus reaped children) of the tree,
 * at the kernel's clock-tick resolution.
 */
export function treeCpuSeconds(rootPid) {
  let ticks = 0;
  for (const pid of processTree(rootPid)) {
    const f = statFields(pid);
    // utime, stime, cutime, cstime are fields 14-17 of stat; f starts at field 3.
    if (f) ticks += Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
  }
  return ticks / ticksPerSecond;
}

/** Sum over the tree of one memory field of /proc/PID/status (VmHWM, VmRSS), in bytes. */
function treeStatusBytes(rootPid, field) {
  const pattern = new RegExp(`^${field}:\\s+(\\d+) kB$`, 'm');
  let kib = 0;
  for (const pid of processTree(rootPid)) {
    try {
      const match = pattern.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (match) kib += Number(match[1]);
    } catch {
      // exited meanwhile; its memory is no longer anyone's
    }
  }
  return kib * 1024;
}

/** Sum of each process's peak resident set (VmHWM), in bytes. */
export function treePeakRssBytes(rootPid) {
  return treeStatusBytes(rootPid, 'VmHWM');
}

/** Context switches (voluntary and not) of every thread of the tree so far. */
export function treeContextSwitches(rootPid) {
  let count = 0;
  for (const pid of processTree(rootPid)) {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue; // exited meanwhile
    }
    for (const tid of tasks) {
      try {
        const text = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
        for (const m of text.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) count += Number(m[1]);
      } catch {
        // the thread ended meanwhile
      }
    }
  }
  return count;
}

/** Sum of each process's resident set now (VmRSS), in bytes. */
export function treeRssBytes(rootPid) {
  return treeStatusBytes(rootPid, 'VmRSS');
}
