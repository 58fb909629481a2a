// Whether this process serves an application that stays as it is for as long as the process
// runs: a warm worker of `tolvek start` serves a production build that nothing edits. The file
// lookups that only guard against edits (a build cache entry's inputs, whether a layout file
// exists, where React is installed) are then made once per process and remembered. A
// development worker whose jobs carry the server's generation of the application remembers
// them while the generation stays the same: the server moves it whenever its watcher sees a
// change. Otherwise they are made every time, so that a development edit is seen by the next
// request.

let fixed = false;
let generation = null;  // the generation of the job running now, when it carried one
const memoGenerations = new WeakMap();  // memo -> the generation its values belong to

/// Declares the application fixed for the rest of the process.
export function fixApp() {
  fixed = true;
}

/// True once `fixApp` was called.
export function appIsFixed() {
  return fixed;
}

/// Enters the generation of the application a job carries (a whole number), or none (null):
/// the lookups remembered for another generation are made again.
export function enterGeneration(value) {
  generation = Number.isSafeInteger(value) ? value : null;
}

/// Returns `compute()`. While the application is fixed, the first value computed for `key` that
/// `keep(value)` accepts is stored in `memo` (a Map) and returned for that key from then on
/// without computing it again; values it refuses (a cache miss that is about to be filled) are
/// computed again next time. Within one generation (`enterGeneration`) the same holds, and the
/// memo is emptied when the generation moves. The memo grows with the distinct keys, which a
/// fixed application, or one generation, bounds (its files, routes and installed packages).
export function rememberedWhileFixed(memo, key, compute, keep = () => true) {
  if (!fixed) {
    if (generation === null) return compute();
    if (memoGenerations.get(memo) !== generation) {
      memo.clear();
      memoGenerations.set(memo, generation);
    }
  }
  if (memo.has(key)) return memo.get(key);
  const value = compute();
  if (keep(value)) memo.set(key, value);
  return value;
}

/// `rememberedWhileFixed` for a `compute` that returns a promise: the value it resolves to is
/// kept under the same rules (a rejection is not), provided the generation is still the one the
/// lookup began in.
export async function rememberedWhileFixedAsync(memo, key, compute) {
  if (!fixed && generation === null) return compute();
  const began = generation;
  const known = rememberedWhileFixed(memo, key, () => undefined, () => false);
  if (known !== undefined) return known;
  const value = await compute();
  if (fixed || generation === began) rememberedWhileFixed(memo, key, () => value);
  return value;
}
