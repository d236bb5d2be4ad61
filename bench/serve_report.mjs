// The side-by-side table of bench/serve.bench.mjs. With --compare, a last
// column says how many times less (costs) or more (rates) halvane-mcp's figure
// is than mcp-remote's. Below the table, halvane-mcp's CPU per call is given as
// a multiple of the floor's. Figures are shown, never judged into an exit status.

const mib = 1024 * 1024;
const notAvailable = 'not available';

function fixed(value, digits) {
  return Number.isFinite(value) ? value.toFixed(digits) : notAvailable;
}

// One cell: the figure when the bridge got that far, else why not.
function cell(result, pick, digits) {
  if (!result || result.unavailable) return notAvailable;
  const value = pick(result);
  if (value === undefined) return result.broken ? 'broken' : notAvailable;
  return fixed(value, digits);
}

// [label, pick, digits, better]: `better` is 'lower' for costs, 'higher' for
// rates, and absent where a ratio says nothing.
function rows(settings, seat) {
  const cpu = (phase) => (r) => r[phase]?.cpuMicrosPerCall;
  const rate = (phase) => (r) => r[phase]?.callsPerSecond;
  const peer = (phase) => (r) => r[phase]?.peerCpuMicrosPerCall;
  const switches = (phase) => (r) => r[phase]?.switchesPerCall;
  const overSeat = (r) => (Number.isFinite(r.serial?.p50Ms) && Number.isFinite(seat.latencyMs)
    ? (r.serial.p50Ms - seat.latencyMs) * 1000 : undefined);
  const overBaseline = (r) => (Number.isFinite(r.big?.cpuMicrosPerCall)
    && Number.isFinite(seat.jsonRoundTripMicros)
    ? r.big.cpuMicrosPerCall / seat.jsonRoundTripMicros : undefined);
  return [
    ['start-up to first initialize reply (ms)', (r) => r.startUpMs, 1, 'lower'],
    [`calls/s, 1 in flight (${settings.calls1} calls)`, rate('serial'), 0, 'higher'],
    [`calls/s, 64 in flight (${settings.calls64} calls)`, rate('parallel'), 0, 'higher'],
    ['bridge CPU per call, 1 in flight (µs)', cpu('serial'), 1, 'lower'],
    ['bridge CPU per call, 64 in flight (µs)', cpu('parallel'), 1, 'lower'],
    ['bridge context switches per call, 1 in flight', switches('serial'), 1, 'lower'],
    ['bridge context switches per call, 64 in flight', switches('parallel'), 1, 'lower'],
    ['latency p50, 1 in flight (µs)', (r) => (r.serial?.p50Ms ?? NaN) * 1000, 0, 'lower'],
    ['  over the seat\'s own p50 (µs)', overSeat, 0, 'lower'],
    ['peak RSS, after 64 in flight (MiB)', (r) => (r.peakRssBytes === undefined ? undefined : r.peakRssBytes / mib), 1, 'lower'],
    [`RSS growth over the soak (${settings.soak} calls, MiB)`, (r) => (r.soak ? r.soak.growthBytes / mib : undefined), 2],
    ['  soak calls/s, 64 in flight', (r) => r.soak?.done / r.soak?.seconds, 0, 'higher'],
    [`1 MiB result: bridge CPU per call (µs, ${settings.big} calls)`, cpu('big'), 0, 'lower'],
    ['  over one nlohmann parse + write of it', overBaseline, 2, 'lower'],
    ['seat peer CPU per call, 1 in flight (µs)', peer('serial'), 1],
    ['seat peer CPU per call, 64 in flight (µs)', peer('parallel'), 1],
  ];
}

function ratio(ours, theirs, pick, better) {
  if (!better || !ours || !theirs || ours.unavailable || theirs.unavailable) return '';
  const a = pick(ours);
  const b = pick(theirs);
  if (!Number.isFinite(a) || !Number.isFinite(b) || a <= 0 || b <= 0) return '';
  // Always a factor of at least 1, with the word saying which way it goes.
  const factor = better === 'lower' ? b / a : a / b;
  if (factor >= 1) return `${factor.toFixed(1)}x ${better === 'lower' ? 'less' : 'more'}`;
  return `${(1 / factor).toFixed(1)}x ${better === 'lower' ? 'more' : 'less'}`;
}

function table(results, seat, settings) {
  const names = Object.keys(results);
  const [ours, theirs] = [results['halvane-mcp'], results['mcp-remote']];
  const compare = settings.compare && ours && theirs;
  const lines = rows(settings, seat).map(([label, pick, digits, better]) => [
    label, ...names.map((n) => cell(results[n], pick, digits)),
    ...(compare ? [ratio(ours, theirs, pick, better)] : []),
  ]);
  const header = ['', ...names, ...(compare ? ['halvane-mcp vs mcp-remote'] : [])];
  const widths = header.map((_, i) => Math.max(...[header, ...lines].map((l) => l[i].length)));
  const format = (l) => l.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i])))
    .join('   ');
  return [format(header), format(widths.map((w) => '-'.repeat(w))), ...lines.map(format)].join('\n');
}

// How many times the floor's CPU per call halvane-mcp spends; the floor is
// floor-bridge, which does only what a forwarded call physically needs.
function overFloor(results) {
  const [ours, floor] = [results['halvane-mcp'], results.floor];
  if (!ours || !floor) return [];
  const times = (phase) => {
    const a = ours[phase]?.cpuMicrosPerCall;
    const b = floor[phase]?.cpuMicrosPerCall;
    return Number.isFinite(a) && Number.isFinite(b) && b > 0 ? `${(a / b).toFixed(2)}x` : notAvailable;
  };
  return [
    'halvane-mcp over the floor',
    `  bridge CPU per call, 1 in flight: ${times('serial')}`,
    `  bridge CPU per call, 64 in flight: ${times('parallel')}`,
    '',
  ];
}

function notes(results, seat) {
  const out = [
    `  the seat's own p50 for one tools/call over a kept-alive connection: ${fixed(seat.latencyMs * 1000, 0)} (µs)`,
    `  one nlohmann parse + write of the 1 MiB answer (json_roundtrip_bench): ${fixed(seat.jsonRoundTripMicros, 0)} (µs CPU)`,
  ];
  for (const [name, r] of Object.entries(results)) {
    if (r.unavailable) out.push(`  ${name}: not available: ${r.unavailable}`);
    if (r.broken) out.push(`  ${name}: broke during the calls: ${r.broken}`);
    for (const phase of ['serial', 'parallel', 'soak', 'big']) {
      const p = r[phase];
      if (p?.errors) out.push(`  ${name}: ${phase}: ${p.errors} of ${p.done} calls got no right answer (first: ${p.firstError})`);
      if (p && p.done < p.requested) out.push(`  ${name}: ${phase}: stopped at the time cap after ${p.done} of ${p.requested} calls`);
    }
    if (r.peerRequests) {
      const seen = Object.entries(r.peerRequests).map(([route, n]) => `${route} ${n}`).join(', ');
      out.push(`  ${name}: the peer saw ${seen}`);
    }
  }
  return out.join('\n');
}

export function printReport(results, seat, settings) {
  const text = ['', table(results, seat, settings), '', ...overFloor(results), 'notes',
    notes(results, seat), ''].join('\n');
  process.stdout.write(`${text}\n`);
}
