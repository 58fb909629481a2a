// Preloaded into a Node process under test (`node --import <this file> ...`): when the process
// exits, it writes to the file named by TOLVEK_TEST_LOADS_FILE the JSON array of every module it
// loaded, ES modules (by URL, seen by a load hook) and CommonJS modules (by path, from the module
// cache). Tests use it to tell which code a process carried.
import { writeFileSync } from "node:fs";
import Module, { register } from "node:module";
import { MessageChannel, receiveMessageOnPort } from "node:worker_threads";

const { port1, port2 } = new MessageChannel();
port1.unref();
register("./record-loads-hooks.mjs", import.meta.url, { data: { port: port2 }, transferList: [port2] });

process.on("exit", () => {
  const loaded = new Set(Object.keys(Module._cache));
  // The hooks run on a thread of their own; what they posted is taken here, synchronously.
  for (let message = receiveMessageOnPort(port1); message !== undefined; message = receiveMessageOnPort(port1)) {
    loaded.add(message.message);
  }
  writeFileSync(process.env.TOLVEK_TEST_LOADS_FILE, JSON.stringify([...loaded]));
});
