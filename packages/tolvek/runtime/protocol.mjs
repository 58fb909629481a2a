// The process contract of the renderer scripts: a job in, one JSON record out on standard
// output (logs go to standard error), for a process of its own per request or for a job of a warm
// worker (worker.mjs), which runs the same definition.
//
// A job is one object with named fields and its `kind`. A warm worker gets it whole from the
// server's job line; a process of its own builds it from its command line (`jobFromCommandLine`),
// where the fields come in the order of the definition's `commandLine`.
import { writeSync } from "node:fs";
import { describeError, failureRecord, log, RendererError } from "./errors.mjs";
import { parseParams } from "./request.mjs";

/// The script of the runtime folder that does each kind of job.
export const JOB_SCRIPTS = Object.freeze({
  page: "ssr-renderer.mjs",
  navigation: "ssr-renderer.mjs",
  styles: "styles-renderer.mjs",
  api: "api-renderer.mjs",
  action: "action-renderer.mjs",
  clientBundle: "client-renderer.mjs",
  clientUpdate: "client-renderer.mjs",
  clientRuntime: "client-runtime-renderer.mjs",
  tailwind: "tailwind-renderer.mjs",
});

/// The job of a renderer run as a process of its own, from the arguments after its script path:
/// `definition.commandLine` names them in order as `[field, description]` pairs,
/// `optionalCommandLine` those that come all together after them or not at all, and
/// `restCommandLine` (a field name) takes any further ones as a list. "params" is parsed from its
/// JSON text. The job's kind is `definition.kind`, and `definition.fromCommandLine(job)`, when
/// given, adds what the process environment says. Throws a RendererError for a wrong count or
/// invalid parameters.
export function jobFromCommandLine(definition, args) {
  const { name, commandLine, optionalCommandLine = [], restCommandLine = null } = definition;
  const count = args.length;
  if (restCommandLine === null && count !== commandLine.length && count !== commandLine.length + optionalCommandLine.length) {
    const names = commandLine.map(([, description]) => description);
    throw new RendererError(`${name} renderer expects ${names.length} arguments (${names.join(", ")}) but received ${count}.`);
  }
  const job = { kind: definition.kind };
  [...commandLine, ...optionalCommandLine].forEach(([field], index) => {
    if (index < count) job[field] = args[index];
  });
  if (restCommandLine !== null) job[restCommandLine] = args.slice(commandLine.length);
  if (Object.hasOwn(job, "params")) job.params = parseParams(job.params);
  return definition.fromCommandLine === undefined ? job : definition.fromCommandLine(job);
}

/// The fields of a success record given as JSON text already: `fields` are the pieces of the
/// text of the members after "ok" (for example `"script":` and the bytes of a JSON string), as
/// strings or bytes. A cached bundle is stored encoded, and writing it out as it is costs much
/// less than decoding and encoding a megabyte again.
export class EncodedFields {
  constructor(...fields) {
    this.fields = fields;
  }
}

/// A success answered in pieces: `fields` are the record's fields after "ok" (sent first, as the
/// head of the answer), and `produce(write, signal)` then writes the body, one piece per
/// `write(bytes)`, and resolves with the trailer's fields (an object, sent with the end of the
/// answer). `signal` aborts when the server stops the job (its deadline passed, its client left):
/// the producer then ends what it writes as soon as it can. Only a warm worker's job that asked
/// for it (`context.stream`) may answer this way.
export class StreamedAnswer {
  constructor(fields, produce) {
    this.fields = fields;
    this.produce = produce;
  }
}

/// Runs one renderer: reads its job from the command line (`jobFromCommandLine`), calls
/// `render(job, context)` and prints `{ ok: true, ...result }` (or the fields of an EncodedFields
/// result), or the failure record of whatever it threw, then exits with status 0 or 1. Failures
/// that escape the render (an unhandled rejection, an uncaught exception) and a render whose
/// promises can never settle are reported as failures too, so the caller always gets a record.
/// `context.afterRecord(task)` defers work until the record has been written, just before exit.
export function runRenderer(definition) {
  // Inside a warm worker (worker.mjs) the script only hands over its definition; the worker
  // runs it once per job.
  if (globalThis.__TOLVEK_WORKER__ !== undefined) {
    globalThis.__TOLVEK_WORKER__.define(definition);
    return;
  }
  const { name, failureCode } = definition;
  const writeRecord = takeStandardOutput();
  const afterRecord = [];
  let finished = false;

  const finish = (record) => {
    if (finished) return;
    finished = true;
    writeRecord(recordChunks(record), () => {
      for (const task of afterRecord) {
        try {
          task();
        } catch (error) {
          log(name, `after the record: ${describeError(error)}`);
        }
      }
      process.exit(record.ok ? 0 : 1);
    });
  };
  const fail = (error) => finish(failureRecord(error, failureCode));
  const failLate = (error) => {
    if (finished) log(name, `error after the record was written: ${describeError(error)}`);
    else fail(error);
  };

  process.on("uncaughtException", failLate);
  process.on("unhandledRejection", failLate);
  process.on("beforeExit", () => {
    if (!finished) {
      fail(
        new RendererError(
          "The renderer stopped before it had a result: the code it ran waits for a promise that can never settle.",
        ),
      );
    }
  });

  let job;
  try {
    job = jobFromCommandLine(definition, process.argv.slice(2));
  } catch (error) {
    fail(error);
    return;
  }
  startRender(definition, job, { afterRecord, finish, fail });
}

/// Starts one render of a renderer `definition` for `job` (its named fields): `finish(record)`
/// receives the success record, `fail(error)` whatever went wrong; tasks the render defers until
/// its record is written are pushed onto `afterRecord`. A render calls `context.reusable()` when
/// its record depends on nothing but its job and the request's target (path and query):
/// `onReusable`, when given, hears of it (a warm worker tells the server, which may answer an
/// identical request with the same record's page). With `stream` the render may answer with a
/// StreamedAnswer (`context.stream` tells it so), which `finish` receives as
/// `{ ok: true, streamed }`.
export function startRender(definition, job, { afterRecord, finish, fail, onReusable = null, stream = false }) {
  const { name, render } = definition;
  const context = { afterRecord: (task) => afterRecord.push(task), reusable: () => onReusable?.(), stream };
  Promise.resolve()
    .then(() => render(job, context))
    .then((result) => {
      if (result instanceof EncodedFields) return { ok: true, encoded: result };
      if (result instanceof StreamedAnswer) {
        if (!stream) throw new RendererError(`${name} renderer answered in pieces, which only a streamed job may take.`);
        return { ok: true, streamed: result };
      }
      return { ok: true, ...result };
    })
    .then(finish, fail);
}

/// The bytes of a record as written on standard output: one JSON document and a line feed.
export function recordChunks(record) {
  return record.encoded instanceof EncodedFields
    ? ['{"ok":true,', ...record.encoded.fields, "}\n"]
    : [`${JSON.stringify(record)}\n`];
}

/// True for a Response, or an object that quacks like one (another realm's Response).
export function isResponse(value) {
  if (value instanceof Response) return true;
  return (
    typeof value === "object" &&
    value !== null &&
    typeof value.status === "number" &&
    typeof value.text === "function" &&
    typeof value.headers?.forEach === "function"
  );
}

/// The record fields of a Response: its status, headers and body text. Every set-cookie value
/// goes to "setCookies", one entry each (the server sends each as a header line of its own);
/// other headers that appear more than once are joined with ", ", as Headers.get joins them.
export async function responseRecord(response) {
  return { ...responseHead(response), body: await response.text() };
}

// The record fields of a Response but its body: status, headers and "setCookies".
function responseHead(response) {
  const headers = {};
  const setCookies = typeof response.headers.getSetCookie === "function" ? response.headers.getSetCookie() : [];
  response.headers.forEach((value, name) => {
    if (name === "set-cookie" && setCookies.length > 0) return;
    headers[name] = Object.hasOwn(headers, name) ? `${headers[name]}, ${value}` : value;
  });
  const head = { status: response.status, headers };
  if (setCookies.length > 0) head.setCookies = setCookies;
  return head;
}

/// The answer to give for a Response: with `stream` (the job may answer in pieces) and a body
/// still being produced once what it had ready is read, a StreamedAnswer that sends the body as
/// it comes and cancels it when the server stops the job (which lets the body's source clean
/// up; the body then ends cut short, as failed); otherwise, as for any body given whole (a string, bytes, JSON), `responseRecord`.
export async function responseAnswer(response, stream) {
  if (!stream || response.body === null) return responseRecord(response);
  const reader = response.body.getReader();
  const ready = [];
  let pending = reader.read();
  for (;;) {
    const turn = new Promise((resolve) => setImmediate(() => resolve(null)));
    const next = await Promise.race([pending, turn]);
    if (next === null) break;
    if (next.done) {
      const body = new TextDecoder().decode(Buffer.concat(ready.map((piece) => Buffer.from(piece))));
      return { ...responseHead(response), body };
    }
    ready.push(next.value);
    pending = reader.read();
  }
  return new StreamedAnswer(responseHead(response), async (write, signal) => {
    for (const piece of ready) write(piece);
    const stopped = new Promise((resolve) => {
      if (signal.aborted) resolve(null);
      else signal.addEventListener("abort", () => resolve(null), { once: true });
    });
    for (;;) {
      const next = await Promise.race([pending, stopped]);
      if (next === null) {
        // A body stopped (idle too long, client gone) is cut short, not complete: the client
        // must not take what it got for the whole body.
        await reader.cancel(signal.reason).catch(() => {});
        throw signal.reason;
      }
      if (next.done) return {};
      write(next.value);
      pending = reader.read();
    }
  });
}


// Points `process.stdout` at standard error, so that everything written to it from now on
// (console.log included) lands there, and returns the one writer that still reaches standard
// output. That writer writes its chunks in order straight to file descriptor 1, which spares
// creating the stdout stream; only if the descriptor is non-blocking and full does it hand the
// rest to that stream. `callback` runs once everything has been handed to the operating system
// (exiting earlier could cut the record short), or when the reader has gone away.
function takeStandardOutput() {
  const original = Object.getOwnPropertyDescriptor(process, "stdout");
  Object.defineProperty(process, "stdout", { configurable: true, enumerable: original.enumerable, get: () => process.stderr });
  return (chunks, callback) => {
    const buffers = chunks.map((chunk) => (typeof chunk === "string" ? Buffer.from(chunk) : chunk));
    for (let index = 0; index < buffers.length; index++) {
      let offset = 0;
      try {
        while (offset < buffers[index].length) offset += writeSync(1, buffers[index], offset);
      } catch (error) {
        if (error.code !== "EAGAIN") break;
        const stream = original.get.call(process);
        const rest = [buffers[index].subarray(offset), ...buffers.slice(index + 1)];
        rest.forEach((buffer, at) => (at === rest.length - 1 ? stream.write(buffer, callback) : stream.write(buffer)));
        return;
      }
    }
    callback();
  };
}
