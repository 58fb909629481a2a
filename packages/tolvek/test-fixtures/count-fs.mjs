// Preloaded into a warm worker under test (`node --import <this file> worker.mjs`): counts the
// file-system calls made through node:fs (stat, lstat, exists, read, readdir, realpath, open,
// access), split at each answer the worker writes, and when the process exits writes to the file
// named by TOLVEK_TEST_FS_FILE the JSON array of those parts: part k lists, as "call path", what
// ran between answer k and answer k + 1 (part 0: before the first answer).
import fs, { writeFileSync } from "node:fs";
import { syncBuiltinESMExports } from "node:module";

const parts = [[]];
const counted = ["statSync", "lstatSync", "existsSync", "readFileSync", "readdirSync", "realpathSync", "openSync", "accessSync"];
for (const name of counted) {
  const original = fs[name];
  const wrapped = function (...args) {
    parts.at(-1).push(`${name} ${String(args[0])}`);
    return original.apply(this, args);
  };
  if (original.native !== undefined) {
    wrapped.native = function (...args) {
      parts.at(-1).push(`${name}.native ${String(args[0])}`);
      return original.native.apply(this, args);
    };
  }
  fs[name] = wrapped;
}
const writeSync = fs.writeSync;
fs.writeSync = function (fd, buffer, ...rest) {
  // An answer starts with its header line.
  if (fd === 1 && Buffer.from(buffer.subarray?.(0, 6) ?? String(buffer).slice(0, 6)).toString() === '{"id":') parts.push([]);
  return writeSync.call(this, fd, buffer, ...rest);
};
syncBuiltinESMExports();
const write = writeFileSync;
process.on("exit", () => write(process.env.TOLVEK_TEST_FS_FILE, JSON.stringify(parts)));
