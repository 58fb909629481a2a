#!/usr/bin/env node
// The `tolvek` command of the npm package: runs the native tolvek binary with the same
// arguments, standard streams and exit status. The binary is looked for in this order:
// $TOLVEK_BIN, the copy that the repository's scripts/setup places beside this file
// (bin/tolvek-native), then `tolvek` on the PATH.
"use strict";

const { spawn } = require("node:child_process");
const { accessSync, constants } = require("node:fs");
const path = require("node:path");

function executable(file) {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function findNative() {
  if (process.env.TOLVEK_BIN) return process.env.TOLVEK_BIN;
  const beside = path.join(__dirname, "tolvek-native");
  if (executable(beside)) return beside;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    const candidate = path.join(dir, "tolvek");
    // Skip this launcher itself, which npm links into node_modules/.bin under the same name.
    if (dir !== "" && executable(candidate) && !candidate.includes(`${path.sep}node_modules${path.sep}.bin${path.sep}`)) {
      return candidate;
    }
  }
  return null;
}

const native = findNative();
if (native === null) {
  process.stderr.write(
    "tolvek: the native tolvek binary was not found.\n" +
      "Build it with scripts/setup in a checkout of the tolvek repository (it places a copy beside this launcher),\n" +
      "or set TOLVEK_BIN to its path, or put it on your PATH.\n",
  );
  process.exit(1);
}

const child = spawn(native, process.argv.slice(2), { stdio: "inherit" });
// Interrupting the launcher interrupts the server; the launcher ends as the binary ends.
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => child.kill(signal));
}
child.on("error", (error) => {
  process.stderr.write(`tolvek: could not start ${native}: ${error.message}\n`);
  process.exit(1);
});
child.on("exit", (code, signal) => {
  if (signal !== null) {
    process.removeAllListeners(signal);
    process.kill(process.pid, signal);
  } else {
    process.exit(code ?? 1);
  }
});
