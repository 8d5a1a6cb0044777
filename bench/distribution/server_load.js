// Load test of the message server, with node's ws package as the subscribers.
//
// Starts distribution_server_bench (HOME in a fresh temporary folder), then:
//  1. idle: opens IDLE connections subscribed to PN (never published), lets
//     them sit idle for IDLE_SECONDS and reports the server's resident memory,
//     its read system calls and disk reads (/proc/<pid>/io) and CPU time
//     over that window; then closes them.
//  2. latency: opens LATENCY connections subscribed to FREQ, enqueues
//     MESSAGES FREQ messages GAP_MS apart and reports, over every delivery,
//     the time from enqueue to receipt (p50, p99, max).
// Bounded in count and time: every phase has a deadline.
// Run through server_load.sh (it raises the open-files limit).
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const WebSocket = require('ws');

const SERVER = process.argv[2];
const IDLE = parseInt(process.env.IDLE || '10000', 10);
const IDLE_SECONDS = parseInt(process.env.IDLE_SECONDS || '10', 10);
const LATENCY = parseInt(process.env.LATENCY || '1000', 10);
const MESSAGES = parseInt(process.env.MESSAGES || '20', 10);
const WARMUP = parseInt(process.env.WARMUP || '3', 10);
const GAP_MS = parseInt(process.env.GAP_MS || '500', 10);
const INTERVAL_MS = parseInt(process.env.INTERVAL_MS || '100', 10);
const CONNECT_IN_FLIGHT = 200;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowUs = () => (performance.timeOrigin + performance.now()) * 1000;

function procStatus(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => parseInt(s.match(new RegExp(`${name}:\\s+(\\d+)`))[1], 10);
  return { rssMiB: kb('VmRSS') / 1024, hwmMiB: kb('VmHWM') / 1024, threads: kb('Threads') };
}
function procIo(pid) {
  const out = {};
  for (const line of fs.readFileSync(`/proc/${pid}/io`, 'utf8').trim().split('\n')) {
    const [k, v] = line.split(':');
    out[k] = parseInt(v, 10);
  }
  return out;
}

async function openMany(port, count, idPrefix, types, onMessage, deadlineMs) {
  const sockets = [];
  let next = 0, failed = 0;
  const deadline = Date.now() + deadlineMs;
  async function worker() {
    while (next < count && Date.now() < deadline) {
      const i = next++;
      await new Promise((resolve) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/?subscriberId=${idPrefix}-${i}&messageTypes=${types}`,
                                 { perMessageDeflate: false });
        ws.on('open', () => { sockets.push(ws); resolve(); });
        ws.on('message', (data) => onMessage && onMessage(i, data));
        ws.on('error', () => { failed++; resolve(); });
      });
    }
  }
  await Promise.all(Array.from({ length: CONNECT_IN_FLIGHT }, worker));
  return { sockets, failed };
}

async function closeAll(sockets) {
  await Promise.all(sockets.map((ws) => new Promise((resolve) => {
    if (ws.readyState !== WebSocket.OPEN) return resolve();
    const t = setTimeout(() => { ws.terminate(); resolve(); }, 5000);
    ws.on('close', () => { clearTimeout(t); resolve(); });
    ws.close();
  })));
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'voltarine-load-'));
  const server = spawn(SERVER, [String(INTERVAL_MS)], { env: { ...process.env, HOME: home },
                                                         stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let waiters = [];
  let buf = '';
  server.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      lines.push(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
      waiters.forEach((w) => w());
    }
  });
  const nextLine = (timeoutMs) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('server silent')), timeoutMs);
    const check = () => { if (lines.length) { clearTimeout(t); waiters = waiters.filter((w) => w !== check); resolve(lines.shift()); } };
    waiters.push(check);
    check();
  });
  const result = { idle: {}, latency: {} };
  try {
    const port = parseInt((await nextLine(10000)).split(' ')[1], 10);
    const pid = server.pid;
    const base = procStatus(pid);
    result.baseRssMiB = base.rssMiB;

    // 1. Idle subscribers.
    const t0 = Date.now();
    const idle = await openMany(port, IDLE, 'idle', 'PN', null, 120000);
    result.idle.connected = idle.sockets.length;
    result.idle.failed = idle.failed;
    result.idle.connectSeconds = (Date.now() - t0) / 1000;
    await sleep(3000);  // subscriptions written, first polls done
    const io0 = procIo(pid), cpu0 = procCpu(pid), w0 = Date.now();
    await sleep(IDLE_SECONDS * 1000);
    const io1 = procIo(pid), cpu1 = procCpu(pid), w1 = Date.now();
    const st = procStatus(pid);
    result.idle.rssMiB = st.rssMiB;
    result.idle.peakRssMiB = st.hwmMiB;
    result.idle.serverThreads = st.threads;
    result.idle.kibPerConnection = ((st.rssMiB - base.rssMiB) * 1024) / Math.max(1, idle.sockets.length);
    result.idle.windowSeconds = (w1 - w0) / 1000;
    result.idle.readSyscalls = io1.syscr - io0.syscr;
    result.idle.diskReadBytes = io1.read_bytes - io0.read_bytes;
    result.idle.cpuPercentOfOneCore = (100 * (cpu1 - cpu0)) / ((w1 - w0) / 1000);
    await closeAll(idle.sockets);

    // 2. Delivery latency.
    const samples = [];
    const perMessage = new Map();  // enqueue time -> latencies
    const received = new Array(LATENCY).fill(0);
    let measuring = false;
    const lat = await openMany(port, LATENCY, 'lat', 'FREQ', (i, data) => {
      const ts = parseFloat(JSON.parse(data.toString())[0].ts);
      if (!measuring) return;
      const ms = (nowUs() - ts) / 1000;
      samples.push(ms);
      if (!perMessage.has(ts)) perMessage.set(ts, []);
      perMessage.get(ts).push(ms);
      received[i]++;
    }, 60000);
    result.latency.connected = lat.sockets.length;
    result.latency.warmupMessages = WARMUP;
    await sleep(3000);
    // A few messages first, not measured: both sides' first deliveries pay
    // for allocations and (in node) compilation.
    if (WARMUP > 0) {
      server.stdin.write(`enqueue FREQ ${WARMUP} ${GAP_MS}\n`);
      await nextLine(WARMUP * GAP_MS + 30000);
      await sleep(2 * INTERVAL_MS + 1000);
    }
    measuring = true;
    server.stdin.write(`enqueue FREQ ${MESSAGES} ${GAP_MS}\n`);
    await nextLine(MESSAGES * GAP_MS + 30000);
    const expected = lat.sockets.length * MESSAGES;
    const deadline = Date.now() + 10000 + 2 * INTERVAL_MS;
    while (samples.length < expected && Date.now() < deadline) await sleep(50);
    samples.sort((a, b) => a - b);
    result.latency.deliveries = samples.length;
    result.latency.expected = expected;
    result.latency.p50Ms = percentile(samples, 50);
    result.latency.p99Ms = percentile(samples, 99);
    result.latency.maxMs = samples[samples.length - 1];
    result.latency.boundMs = INTERVAL_MS + 100;
    // The slowest delivery of each message, in enqueue order: shows whether
    // the tail comes from a few stalls or from every message.
    result.latency.maxPerMessageMs = [...perMessage.keys()].sort((a, b) => a - b)
      .map((k) => Math.round(Math.max(...perMessage.get(k))));
    await closeAll(lat.sockets);
  } finally {
    server.stdin.end('quit\n');
    await new Promise((r) => { const t = setTimeout(() => { server.kill('SIGKILL'); r(); }, 10000); server.on('exit', () => { clearTimeout(t); r(); }); });
    fs.rmSync(home, { recursive: true, force: true });
  }
  console.log(JSON.stringify(result, null, 2));
}

function procCpu(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  // utime and stime (fields 14 and 15 of stat), in clock ticks of 1/100 s.
  return (parseInt(f[11], 10) + parseInt(f[12], 10)) / 100;
}

main().catch((e) => { console.error(e); process.exit(1); });
