// The side-by-side table of bench/serve.bench.mjs and the ratios against the
// goals set for halvane-mcp. Figures are shown, never judged into an exit status.

const mib = 1024 * 1024;
const notAvailable = 'not available';

function fixed(value, digits) {
  return Number.isFinite(value) ? value.toFixed(digits) : notAvailable;
}

// One cell: the figure when the bridge got that far, else why not.
function cell(result, pick, digits) {
  if (result.unavailable) return notAvailable;
  const value = pick(result);
  if (value === undefined) return result.broken ? 'broken' : notAvailable;
  return fixed(value, digits);
}

function rows(results, settings) {
  const cpu = (phase) => (r) => r[phase]?.cpuMicrosPerCall;
  const rate = (phase) => (r) => r[phase]?.callsPerSecond;
  const peer = (phase) => (r) => r[phase]?.peerCpuMicrosPerCall;
  return [
    ['start-up to first initialize reply (ms)', (r) => r.startUpMs, 1],
    [`calls/s, 1 in flight (${settings.calls1} calls)`, rate('serial'), 0],
    [`calls/s, 64 in flight (${settings.calls64} calls)`, rate('parallel'), 0],
    ['bridge CPU per call, 1 in flight (µs)', cpu('serial'), 1],
    ['bridge CPU per call, 64 in flight (µs)', cpu('parallel'), 1],
    ['bridge context switches per call, 1 in flight', (r) => r.serial?.switchesPerCall, 1],
    ['bridge context switches per call, 64 in flight', (r) => r.parallel?.switchesPerCall, 1],
    ['peak RSS (MiB)', (r) => (r.peakRssBytes === undefined ? undefined : r.peakRssBytes / mib), 1],
    ['seat peer CPU per call, 1 in flight (µs)', peer('serial'), 1],
    ['seat peer CPU per call, 64 in flight (µs)', peer('parallel'), 1],
  ];
}

function table(results, settings) {
  const names = Object.keys(results);
  const lines = rows(results, settings).map(([label, pick, digits]) =>
    [label, ...names.map((n) => cell(results[n], pick, digits))]);
  const header = ['', ...names];
  const widths = header.map((_, i) => Math.max(...[header, ...lines].map((l) => l[i].length)));
  const format = (l) => l.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i])))
    .join('   ');
  return [format(header), format(widths.map((w) => '-'.repeat(w))), ...lines.map(format)].join('\n');
}

function verdict(ok) {
  return ok ? 'met' : 'not met';
}

function ratioLine(label, ours, theirs, goal, meets) {
  if (!Number.isFinite(ours) || !Number.isFinite(theirs) || theirs === 0) {
    return `  ${label.padEnd(44)}${notAvailable}`;
  }
  const ratio = ours / theirs;
  return `  ${label.padEnd(44)}${ratio.toFixed(3)}x  (goal ${goal}: ${verdict(meets(ratio))})`;
}

function targets(ours, theirs) {
  const cpuLine = (phase, label) => {
    const value = ours[phase]?.cpuMicrosPerCall;
    return Number.isFinite(value)
      ? `  ${label.padEnd(44)}${value.toFixed(1)} µs  (goal <= 100 µs: ${verdict(value <= 100)})`
      : `  ${label.padEnd(44)}${notAvailable}`;
  };
  return [
    'halvane-mcp against its goals',
    cpuLine('serial', 'bridge CPU per call, 1 in flight'),
    cpuLine('parallel', 'bridge CPU per call, 64 in flight'),
    ratioLine('calls/s at 64 in flight, over mcp-remote', ours.parallel?.callsPerSecond,
      theirs.parallel?.callsPerSecond, '>= 5x', (r) => r >= 5),
    ratioLine('start-up, over mcp-remote', ours.startUpMs, theirs.startUpMs, '<= 0.1x', (r) => r <= 0.1),
    ratioLine('peak RSS, over mcp-remote', ours.peakRssBytes, theirs.peakRssBytes, '<= 0.1x',
      (r) => r <= 0.1),
  ].join('\n');
}

function notes(results) {
  const out = [];
  for (const [name, r] of Object.entries(results)) {
    if (r.unavailable) out.push(`  ${name}: not available: ${r.unavailable}`);
    if (r.broken) out.push(`  ${name}: broke during the calls: ${r.broken}`);
    for (const phase of ['serial', 'parallel']) {
      const p = r[phase];
      if (p?.errors) out.push(`  ${name}: ${p.errors} of ${p.done} calls got no "ok" (first: ${p.firstError})`);
      if (p && p.done < p.requested) out.push(`  ${name}: stopped at the time cap after ${p.done} of ${p.requested} calls`);
    }
    if (r.peerRequests) {
      const seen = Object.entries(r.peerRequests).map(([route, n]) => `${route} ${n}`).join(', ');
      out.push(`  ${name}: the peer saw ${seen}`);
    }
  }
  return out.join('\n');
}

export function printReport(results, settings) {
  const [ours, theirs] = [results['halvane-mcp'] ?? {}, results['mcp-remote'] ?? {}];
  const text = [
    '',
    table(results, settings),
    '',
    targets(ours, theirs),
    '',
    'notes',
    notes(results),
    '',
  ].join('\n');
  process.stdout.write(`${text}\n`);
}
