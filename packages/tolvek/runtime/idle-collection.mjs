// Garbage collection when a warm worker falls idle. Under load V8 lets a worker's heap grow
// several MiB past what is alive before it collects, and nothing collects it afterwards: a worker
// keeps the garbage of its last burst of requests for as long as no request comes. So once a
// worker has had no job for a while after running some, it runs a full collection, which
// returns that memory; it does not collect again until it has run another job.
//
// TOLVEK_WORKER_IDLE_GC_MS is the idle time in milliseconds before the collection (1000); 0
// turns it off.
import v8 from "node:v8";
import vm from "node:vm";

const DEFAULT_IDLE_MS = 1000;

// The idle time before a collection from `value` (the variable's text): a whole number of
// milliseconds, 0 for none, at most what a timer can wait (about 24 days); the default when
// unset or not a whole number.
function idleDelay(value) {
  if (value === undefined || !/^\d+$/.test(value)) return DEFAULT_IDLE_MS;
  return Math.min(Number(value), 2 ** 31 - 1);
}

const delay = idleDelay(process.env.TOLVEK_WORKER_IDLE_GC_MS);
let collector = null;
let timer = null;
let jobsSinceCollection = 0;

// V8's collection function, taken from a context of its own so that the application's global
// object does not get a `gc` (nor do contexts created later).
function collect() {
  if (collector === null) {
    v8.setFlagsFromString("--expose-gc");
    collector = vm.runInNewContext("gc");
    v8.setFlagsFromString("--no-expose-gc");
  }
  // Two in a row: the first frees the garbage, and only the second, knowing what stayed alive,
  // compacts the pages the first left sparse and returns them (measured under tolvek start: a
  // worker returned about 3 MiB after one, about 6 MiB after two).
  collector();
  collector();
}

/// Says a job arrived: a pending collection waits for the next idle time.
export function jobArrived() {
  jobsSinceCollection++;
  if (timer !== null) {
    clearTimeout(timer);
    timer = null;
  }
}

/// Says the worker has no job left: after the idle time, unless a job arrives meanwhile, it
/// collects its garbage once. The timer does not keep the process alive.
export function workerIdle() {
  if (delay === 0 || jobsSinceCollection === 0 || timer !== null) return;
  timer = setTimeout(() => {
    timer = null;
    jobsSinceCollection = 0;
    collect();
  }, delay);
  timer.unref();
}
