// A warm renderer: one long-lived Node.js process that runs the renderer scripts beside it
// (ssr, api, client, action) as jobs, so that a request no longer pays for starting Node,
// loading React and starting esbuild.
//
//   node worker.mjs [--production]   (started by the server; exits when its standard input closes)
//
// With --production the worker serves a production build, which does not change while it runs:
// neither its own files nor the installed packages nor the application's sources are looked
// at again per job (fixed-app.mjs); a development worker checks them before every job.
//
// Protocol, one job at a time:
// - in, one line of JSON per job: {"id":1,"kind":"page","job":{...},"env":{...}}. `kind` names
//   the work and so the renderer script beside this file that does it (protocol.mjs,
//   JOB_SCRIPTS); `job` holds its named fields, which the script reads as they are (the same
//   object a per-request process builds from its command line). `env` holds the project's
//   variables (.env, .env.local), which stay applied for the worker's life. A job that serves a
//   request says `"requestBytes":N` and the N bytes of the request follow its line, in the form a
//   per-request process reads from its request file (request.mjs). A line that is not a JSON
//   object, an unknown kind, a `job` that is not an object, a count that is not a whole number up
//   to MAX_REQUEST_BYTES, or a line longer than MAX_LINE_BYTES ends the worker with status 2: the
//   server fails that job and starts another worker.
//   `"generation":N` (optional) is the server's generation of the application: a development
//   worker looks at its inputs (the build cache's sources, the project's variables, the
//   runtime's own files) again only when it differs from the last job's; a job without it has
//   them looked at every time. Installed packages loaded by the worker are looked at before every
//   development job, since the server does not watch node_modules.
// - out, a header line of JSON, then raw bytes:
//   {"id":1,"exitCode":0,"stdoutBytes":N,"stderrBytes":M,"recycle":false} followed by the N
//   bytes the script would have printed on standard output (its one record) and the M bytes it
//   would have printed on standard error (its logs, console.log included). `exitCode` is the
//   status a per-request process would have exited with; `recycle` asks the server to replace
//   the worker after this job (it has evaluated changed code often enough to have grown).
//   A success record whose one field after "ok" is a large string given encoded already (the
//   client bundle's "script") leaves that field out of the record: the header then has
//   "rawField":"script","rawBytes":K, and the K bytes of the string, UTF-8, follow the logs.
//   The server reads them as they are instead of decoding a megabyte of JSON per request.
//   "rawDigest" names those bytes (SHA-1, hexadecimal); a job that says `"rawHave":"<digest>"`
//   (the server holds the bytes of that digest from an earlier answer to the same job) and whose
//   field still has that digest is answered with "rawUnchanged":true and "rawBytes":0 instead.
//   `"reusable":true`, present only then, says the record depends on nothing but the arguments
//   and the request's target (path and query), so an identical request may get the same page.
//   Or {"id":1,"retry":true} with nothing after it: this worker cannot serve the job fresh (the
//   project's variables or an installed package changed since it started); the server starts
//   a new worker and sends the job there.
// Streamed answers: a job line with "stream":true may be answered in pieces (a page sent as it
// renders, a response body as it is produced). The header line then has "stream":true and
// "stdoutBytes":N (the record's head, with "stderrBytes":0), and frames follow:
//   {"id":1,"chunk":K} and K bytes of the body, as many as there are, then
//   {"id":1,"end":true,"stderrBytes":M,"recycle":false,"trailer":{...}} and the M bytes of logs
//   ("reusable":true as above; "trailer" holds the renderer's closing fields).
// A line {"cancel":1} on standard input, while job 1 streams, stops it: the renderer ends its
// body as soon as it can and the end frame follows as usual. The server may send a job before
// the last one is answered (jobs run one after the other, answered in the order they came); a
// cancel line for a job still waiting takes it back: it is answered {"id":2,"withdrawn":true}
// in its turn, without running. The worker writes frames
// synchronously, so a server that stops reading (its client is slow) holds the render back.
// Anything written to file descriptor 2 is what escaped the job capture (a crash of Node).
import { createHash } from "node:crypto";
import { readdirSync, statSync, writeSync } from "node:fs";
import Module from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { describeError, failureRecord, log, RendererError } from "./errors.mjs";
import { appIsFixed, enterGeneration, fixApp } from "./fixed-app.mjs";
import { jobArrived, workerIdle } from "./idle-collection.mjs";
import { EncodedFields, JOB_SCRIPTS, recordChunks, startRender, StreamedAnswer } from "./protocol.mjs";
import { setJobRequest } from "./request.mjs";
import { evaluationStats } from "./server-modules.mjs";

// Re-evaluations of changed application code after which the worker asks to be replaced.
const RECYCLE_AFTER = Number.parseInt(process.env.TOLVEK_WORKER_RECYCLE_AFTER ?? "", 10) || 100;
// Logs kept per job; more is cut, as a pipe would have to be read to keep them all.
const MAX_LOG_BYTES = 8 * 1024 * 1024;
// Bounds of what the server sends: a job's line, and a request after it (the server's own
// body limit is far below).
const MAX_LINE_BYTES = 64 * 1024 * 1024;
const MAX_REQUEST_BYTES = 1024 * 1024 * 1024;

if (process.argv.slice(2).includes("--production")) fixApp();

const startDirectory = process.cwd();
const definitions = new Map();
let pendingDefinition = null;
globalThis.__TOLVEK_WORKER__ = { define: (definition) => (pendingDefinition = definition) };

// Standard output is the protocol channel: everything else that writes to it (console.log,
// libraries) goes to standard error, which is captured per job.
Object.defineProperty(process, "stdout", { configurable: true, get: () => process.stderr });
let capture = null;
process.stderr.write = (chunk, encoding, callback) => {
  const done = typeof encoding === "function" ? encoding : callback;
  if (capture !== null) {
    const bytes = typeof chunk === "string" ? Buffer.from(chunk, typeof encoding === "string" ? encoding : "utf8") : Buffer.from(chunk);
    if (capture.size < MAX_LOG_BYTES) {
      capture.chunks.push(bytes);
      capture.size += bytes.length;
    }
  }
  // Between jobs nothing is kept: no request would show it.
  if (typeof done === "function") process.nextTick(done);
  return true;
};

// What the worker has to say is gathered and written with one system call at the end of the
// current tick: a job's header, record and logs, or a streamed page's head and shell, reach the
// server in one read instead of waking it once per piece. The write itself blocks, so a server
// that stops reading still holds the render back.
let outgoing = [];
let outgoingBytes = 0;
function writeOut(chunks) {
  if (outgoing.length === 0 && chunks.length > 0) process.nextTick(flushOut);
  for (const chunk of chunks) {
    const buffer = typeof chunk === "string" ? Buffer.from(chunk) : chunk;
    outgoing.push(buffer);
    outgoingBytes += buffer.length;
  }
}

function flushOut() {
  if (outgoing.length === 0) return;
  const buffer = outgoing.length === 1 ? outgoing[0] : Buffer.concat(outgoing, outgoingBytes);
  outgoing = [];
  outgoingBytes = 0;
  let offset = 0;
  while (offset < buffer.length) {
    try {
      offset += writeSync(1, buffer, offset);
    } catch (error) {
      if (error.code !== "EAGAIN") process.exit(1);  // the server went away
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Freshness of the process itself
// ---------------------------------------------------------------------------------------------

let projectEnvironment = null;  // JSON of the first job's `env`
const packageStamps = new Map();  // file under node_modules (or of this runtime) -> stamp

function stampOf(file) {
  try {
    const stat = statSync(file);
    return `${stat.size}:${stat.mtimeMs}`;
  } catch {
    return "missing";
  }
}

// True when a loaded package file (anything in Node's module cache under node_modules) or, with
// `runtimeToo`, a runtime script changed since it was loaded: code already evaluated cannot be
// reloaded in place, so the worker is replaced.
function packagesChanged(runtimeToo) {
  for (const [file, stamp] of packageStamps) {
    if (!runtimeToo && !file.includes(nodeModulesPart)) continue;
    if (stampOf(file) !== stamp) return true;
  }
  return false;
}
const nodeModulesPart = `${path.sep}node_modules${path.sep}`;

// The generation of the last job (undefined before the first): a job of the same generation
// needs its inputs looked at no further.
let lastGeneration;

function recordPackageStamps() {
  for (const file of Object.keys(Module._cache)) {
    if (!packageStamps.has(file) && file.includes(`${path.sep}node_modules${path.sep}`)) packageStamps.set(file, stampOf(file));
  }
}

function applyEnvironment(env) {
  for (const [name, value] of Object.entries(env)) process.env[name] = value;
}

// ---------------------------------------------------------------------------------------------
// Jobs
// ---------------------------------------------------------------------------------------------

// The definition of the renderer script beside this file that does jobs of `kind`.
async function definitionOf(kind) {
  const file = path.join(runtimeDirectory, JOB_SCRIPTS[kind]);
  let definition = definitions.get(file);
  if (definition === undefined) {
    pendingDefinition = null;
    await import(pathToFileURL(file).href);
    definition = pendingDefinition;
    if (definition === null) throw new RendererError(`${file} is not a tolvek renderer script.`);
    definitions.set(file, definition);
    if (!appIsFixed()) packageStamps.set(file, stampOf(file));
  }
  return definition;
}

// Settles when the job ended one way or another; `onFailure` is how errors that escape the
// render (an unhandled rejection, an uncaught exception) or a render that can never settle
// reach it.
let activeJob = null;

process.on("uncaughtException", (error) => {
  if (activeJob !== null) activeJob.fail(error);
  else log("worker", `error outside a job: ${describeError(error)}`);
});
process.on("unhandledRejection", (error) => {
  if (activeJob !== null) activeJob.fail(error);
  else log("worker", `error outside a job: ${describeError(error)}`);
});
// During a job standard input does not keep the process alive, so a render waiting for a
// promise that can never settle empties the event loop, as it would in a process of its own.
process.on("beforeExit", () => {
  if (activeJob !== null) {
    activeJob.fail(
      new RendererError("The renderer stopped before it had a result: the code it ran waits for a promise that can never settle."),
    );
  }
});

function runJob(definition, fields, stream) {
  return new Promise((resolve) => {
    let finished = false;
    let reusable = false;
    const afterRecord = [];
    const finish = (record) => {
      if (finished) return;
      finished = true;
      resolve({ record, afterRecord, reusable: () => reusable && record.ok === true });
    };
    const fail = (error) => finish(failureRecord(error, definition.failureCode));
    activeJob = { fail };
    startRender(definition, fields, { afterRecord, finish, fail, onReusable: () => (reusable = true), stream });
  });
}

// Sends the body of a streamed answer (`streamed`, a StreamedAnswer whose head is written
// already) as frames of job `id`, until it ends or a cancel line stops it; returns the end
// frame's fields. A failure after the head can no longer change the answer: it is logged and
// the body ends where it is.
async function streamBody(id, streamed) {
  const controller = new AbortController();
  const stop = (error) => {
    if (!controller.signal.aborted) controller.abort(error);
  };
  activeJob = {
    id,
    cancel: () => stop(new RendererError("The render was stopped: its deadline passed or its client left.")),
    fail: (error) => {
      log("worker", `error while streaming: ${describeError(error)}`);
      stop(error);
    },
  };
  const write = (piece) => {
    const bytes = typeof piece === "string" ? Buffer.from(piece) : Buffer.from(piece.buffer, piece.byteOffset, piece.byteLength);
    if (bytes.length > 0) writeOut([`${JSON.stringify({ id, chunk: bytes.length })}\n`, bytes]);
  };
  try {
    const trailer = await streamed.produce(write, controller.signal);
    return { trailer: trailer ?? {}, complete: true };
  } catch (error) {
    // A stop asked for by the server is no failure of the app's.
    if (!(controller.signal.aborted && error === controller.signal.reason)) {
      log("worker", `the streamed answer failed: ${describeError(error)}`);
    }
    return { trailer: {}, complete: false };
  }
}

// The raw form of a record's one encoded string field: `{ name, bytes, digest }`, or null when
// the record is not of that shape. Decoded strings are kept per encoded buffer: the build cache
// hands out the same buffer while its entry is unchanged, so a warm bundle is decoded and
// digested once.
const decodedFields = new WeakMap();
function rawFieldOf(record) {
  if (record.ok !== true || !(record.encoded instanceof EncodedFields)) return null;
  const [name, value, ...rest] = record.encoded.fields;
  const match = typeof name === "string" ? /^"(\w+)":$/.exec(name) : null;
  if (match === null || rest.length > 0 || value === undefined) return null;
  let decoded = typeof value === "object" ? decodedFields.get(value) : undefined;
  if (decoded === undefined) {
    let text;
    try {
      text = JSON.parse(typeof value === "string" ? value : value.toString("utf8"));
    } catch {
      return null;  // not one JSON value: the record goes as it is
    }
    if (typeof text !== "string") return null;
    const bytes = Buffer.from(text, "utf8");
    decoded = { bytes, digest: createHash("sha1").update(bytes).digest("hex") };
    if (typeof value === "object") decodedFields.set(value, decoded);
  }
  return { name: match[1], ...decoded };
}

async function handle(job, request) {
  const projectEnv = job.env ?? {};
  const generation = Number.isSafeInteger(job.generation) ? job.generation : null;
  const moved = generation === null || generation !== lastGeneration;
  const envText = moved || projectEnvironment === null ? JSON.stringify(projectEnv) : projectEnvironment;
  if ((projectEnvironment !== null && projectEnvironment !== envText) || (!appIsFixed() && packagesChanged(moved))) {
    writeOut([`${JSON.stringify({ id: job.id, retry: true })}\n`]);
    return;
  }
  lastGeneration = generation;
  enterGeneration(generation);
  if (projectEnvironment === null) {
    projectEnvironment = envText;
    applyEnvironment(projectEnv);
  }
  // Relative paths in a job are the server's: they are resolved from the directory the worker
  // started in. A job whose root is absolute holds no relative path (the server derives every
  // other path from the root), so the application keeps the working directory it runs in.
  if (!(typeof job.job.root === "string" && path.isAbsolute(job.job.root)) && process.cwd() !== startDirectory) {
    process.chdir(startDirectory);
  }
  capture = { chunks: [], size: 0 };
  process.stdin.unref();
  let outcome;
  setJobRequest(request);
  try {
    const definition = await definitionOf(job.kind);
    outcome = await runJob(definition, { ...job.job, kind: job.kind }, job.stream === true);
  } catch (error) {
    outcome = { record: failureRecord(error, "TOL1100"), afterRecord: [], reusable: () => false };
  }
  if (outcome.record.streamed instanceof StreamedAnswer) {
    await handleStreamed(job, outcome);
    return;
  }
  setJobRequest(null);
  activeJob = null;
  process.stdin.ref();
  const raw = rawFieldOf(outcome.record);
  const record = raw === null ? outcome.record : { ok: true };
  const out = Buffer.concat(recordChunks(record).map((chunk) => (typeof chunk === "string" ? Buffer.from(chunk) : chunk)));
  const err = Buffer.concat(capture.chunks);
  capture = null;
  if (!appIsFixed()) recordPackageStamps();
  const header = {
    id: job.id,
    exitCode: outcome.record.ok ? 0 : 1,
    stdoutBytes: out.length,
    stderrBytes: err.length,
    recycle: evaluationStats.reevaluations >= RECYCLE_AFTER,
  };
  if (outcome.reusable()) header.reusable = true;
  const rawUnchanged = raw !== null && job.rawHave === raw.digest;
  if (raw !== null) {
    Object.assign(header, { rawField: raw.name, rawBytes: rawUnchanged ? 0 : raw.bytes.length, rawDigest: raw.digest });
    if (rawUnchanged) header.rawUnchanged = true;
  }
  writeOut([`${JSON.stringify(header)}\n`, out, err, ...(raw === null || rawUnchanged ? [] : [raw.bytes])]);
  for (const task of outcome.afterRecord) {
    try {
      task();
    } catch (error) {
      log("worker", `after the record: ${describeError(error)}`);
    }
  }
}

// Answers a job whose render answered in pieces: the head, the body's frames, the end frame with
// the job's logs.
async function handleStreamed(job, outcome) {
  const { fields } = outcome.record.streamed;
  const head = Buffer.from(`${JSON.stringify({ ok: true, ...fields })}\n`);
  writeOut([`${JSON.stringify({ id: job.id, exitCode: 0, stdoutBytes: head.length, stderrBytes: 0, stream: true })}\n`, head]);
  const end = await streamBody(job.id, outcome.record.streamed);
  setJobRequest(null);
  activeJob = null;
  process.stdin.ref();
  const err = Buffer.concat(capture.chunks);
  capture = null;
  if (!appIsFixed()) recordPackageStamps();
  const frame = {
    id: job.id,
    end: true,
    complete: end.complete,
    stderrBytes: err.length,
    recycle: evaluationStats.reevaluations >= RECYCLE_AFTER,
    trailer: end.trailer,
  };
  if (outcome.reusable() && end.complete) frame.reusable = true;
  writeOut([`${JSON.stringify(frame)}\n`, err]);
  for (const task of outcome.afterRecord) {
    try {
      task();
    } catch (error) {
      log("worker", `after the record: ${describeError(error)}`);
    }
  }
}

// The runtime's modules, stamped now (those loaded only when something is built included): an
// edited runtime replaces the worker, except in production, where nothing is edited.
const runtimeDirectory = path.dirname(fileURLToPath(import.meta.url));
for (const name of appIsFixed() ? [] : readdirSync(runtimeDirectory)) {
  if (!name.endsWith(".mjs") || name.endsWith(".test.mjs")) continue;
  const file = path.join(runtimeDirectory, name);
  packageStamps.set(file, stampOf(file));
}

const queue = [];
let running = false;
async function drain() {
  if (running) return;
  running = true;
  while (queue.length > 0) {
    const { job, request, withdrawn } = queue.shift();
    if (withdrawn) writeOut([`${JSON.stringify({ id: job.id, withdrawn: true })}\n`]);
    else await handle(job, request);
  }
  running = false;
  workerIdle();
  warmBuildCodeWhenIdle();
}

// A development worker that has been idle for a second after its first job loads the code a
// save's update needs (the esbuild driver, Babel and react-refresh's transform): loaded by the
// first update it builds instead, they held that save back by about half a second. Once per
// worker; a production worker, or TOLVEK_WORKER_WARM_BUILD=0, never does.
const WARM_BUILD_DELAY_MS = 1000;
let buildCodeWarm = false;
function warmBuildCodeWhenIdle() {
  if (buildCodeWarm || appIsFixed() || process.env.TOLVEK_WORKER_WARM_BUILD === "0") return;
  if (process.env.NODE_ENV === "production" || process.env.TOLVEK_FAST_REFRESH === "0") return;
  buildCodeWarm = true;
  const timer = setTimeout(async () => {
    if (running || queue.length > 0) {
      buildCodeWarm = false;  // busy again: tried after the next job
      return;
    }
    try {
      (await import("./esbuild-driver.mjs")).esbuild();
      const { warmRefreshTransform } = await import("./refresh-transform.mjs");
      await warmRefreshTransform();
    } catch {
      // A missing package is reported by the build that needs it.
    }
  }, WARM_BUILD_DELAY_MS);
  timer.unref();
}

// Written to file descriptor 2 itself: outside a job the stream only drops what it is given,
// and this line is what the server reports for the job it could not run.
function unreadable(reason) {
  flushOut();  // the answers of the jobs before it are complete
  writeSync(2, `[tolvek worker] unreadable job: ${reason}\n`);
  process.exit(2);
}

// The reader of standard input: a job's line, then the request bytes it announces. Bytes are
// kept as the chunks they came in until a line or a request is whole, so a large request body
// is copied once.
let chunks = [];
let buffered = 0;
let awaited = null;  // the job whose request is still arriving, with its byte count

function take(size) {
  const whole = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks, buffered);
  chunks = whole.length > size ? [whole.subarray(size)] : [];
  buffered = whole.length - size;
  return whole.subarray(0, size);
}

function readJobs() {
  for (;;) {
    if (awaited === null) {
      const joined = chunks.length > 1 ? take(buffered) : chunks[0];
      if (joined === undefined) return;
      chunks = [joined];
      buffered = joined.length;
      const end = joined.indexOf(10);
      if (end === -1) {
        if (buffered > MAX_LINE_BYTES) unreadable(`a line longer than ${MAX_LINE_BYTES} bytes`);
        return;
      }
      const line = take(end + 1).subarray(0, end).toString("utf8");
      let job;
      try {
        job = JSON.parse(line);
      } catch (error) {
        unreadable(error.message);
      }
      if (typeof job !== "object" || job === null || Array.isArray(job)) unreadable("a line that is not a JSON object");
      // A cancel line is acted on at once, not queued: it stops the job streaming now, or takes
      // back a job still waiting here, which is then answered as withdrawn in its turn.
      if (Object.hasOwn(job, "cancel") && !Object.hasOwn(job, "kind")) {
        if (activeJob !== null && activeJob.id === job.cancel) activeJob.cancel();
        const waiting = queue.find((entry) => entry.job.id === job.cancel);
        if (waiting !== undefined) waiting.withdrawn = true;
        continue;
      }
      if (!Object.hasOwn(JOB_SCRIPTS, job.kind)) unreadable(`the job kind ${JSON.stringify(job.kind)} is not one of ${Object.keys(JOB_SCRIPTS).join(", ")}`);
      if (typeof job.job !== "object" || job.job === null || Array.isArray(job.job)) unreadable("a job whose \"job\" is not a JSON object");
      const size = job.requestBytes;
      if (size !== undefined && !(Number.isSafeInteger(size) && size >= 0 && size <= MAX_REQUEST_BYTES)) {
        unreadable(`"requestBytes" is ${JSON.stringify(size)}, not a byte count up to ${MAX_REQUEST_BYTES}`);
      }
      awaited = { job, size: size ?? null };
    }
    if (awaited.size !== null && buffered < awaited.size) return;
    // Copied out of the chunk it came in, which may hold the next job too.
    const request = awaited.size === null ? null : Buffer.from(take(awaited.size));
    jobArrived();
    queue.push({ job: awaited.job, request });
    awaited = null;
    void drain();
  }
}

process.stdin.on("data", (chunk) => {
  chunks.push(chunk);
  buffered += chunk.length;
  readJobs();
});
process.stdin.on("end", () => process.exit(0));
