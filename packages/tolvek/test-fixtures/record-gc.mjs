// Preloaded into a Node process under test (`node --import <this file> ...`): when the process
// exits, it writes to the file named by TOLVEK_TEST_GC_FILE the JSON array of the times (ms since
// the epoch) of the full garbage collections the process's own code asked for (forced ones, as
// `gc()` runs them), which V8 never runs by itself.
import { writeFileSync } from "node:fs";
import { constants, PerformanceObserver, performance } from "node:perf_hooks";

const forced = [];
const take = (entries) => {
  for (const entry of entries) {
    const { kind, flags } = entry.detail;
    if (kind === constants.NODE_PERFORMANCE_GC_MAJOR && (flags & constants.NODE_PERFORMANCE_GC_FLAGS_FORCED) !== 0) {
      forced.push(performance.timeOrigin + entry.startTime);
    }
  }
};
const observer = new PerformanceObserver((list) => take(list.getEntries()));
observer.observe({ entryTypes: ["gc"] });

process.on("exit", () => {
  take(observer.takeRecords());
  writeFileSync(process.env.TOLVEK_TEST_GC_FILE, JSON.stringify(forced));
});
