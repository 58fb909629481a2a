#!/usr/bin/env node
// Running several instances, what it costs one instance, measured in the same run:
// - cached-page throughput of `tolvek start` on the demo's /blog/hello under `wrk -t2 -c8`, with
//   the access log as text and as JSON against TOLVEK_ACCESS_LOG=off (goal >= 0.9x each); the
//   servers write their standard output to a file, as under a service manager, and take turns
//   in five rounds of 2 s, the median round of each counting;
// - the median round trip of a server action with the rate limit in Redis (redis-server on a
//   loopback port) against the in-memory limit (goal <= 1.1x), the two servers taking turns.
// Needs wrk and redis-server (Debian: apt-get install -y wrk redis-server); without one the part
// that needs it says so and is skipped.
// Usage: node bench/deploy.mjs [tolvek-binary]
import { execFileSync, spawn } from "node:child_process";
import { closeSync, mkdtempSync, openSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { median, serverHelpers } from "./lib.mjs";

const { repoRoot, tolvekBin, copyApp, freePort, removeApp } = await serverHelpers();

function installed(program, args) {
  try {
    execFileSync(program, args, { stdio: "ignore" });
  } catch (error) {
    if (error.code === "ENOENT") return false;  // wrk --version exits with 1: only a missing program counts
  }
  return true;
}

// `tolvek start` with its standard output in a file; resolves once its health says ok.
async function start(root, env, logDir, name) {
  const port = await freePort();
  const out = openSync(join(logDir, `${name}.log`), "w");
  const child = spawn(tolvekBin, ["start", "--root", root, "--host", "127.0.0.1", "--port", String(port)], {
    cwd: repoRoot,
    env: { ...process.env, ...env },
    stdio: ["ignore", out, "inherit"],
  });
  closeSync(out);
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${url}/__tolvek/health`)).status === 200) break;
    } catch {}
    if (i > 300) throw new Error(`${name} did not become healthy`);
    await sleep(50);
  }
  return { url, stop: () => new Promise((resolve) => (child.once("exit", resolve), child.kill("SIGTERM"))) };
}

function wrk(url, seconds) {
  const out = execFileSync("wrk", ["-t2", "-c8", `-d${seconds}s`, url], { encoding: "utf8" });
  const non2xx = /Non-2xx or 3xx responses: (\d+)/.exec(out);
  if (non2xx) throw new Error(`${url}: ${non2xx[1]} failed responses\n${out}`);
  return Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]);
}

const root = copyApp(join(repoRoot, "examples/demo"));
const logDir = mkdtempSync(join(tmpdir(), "tolvek-bench-deploy-"));
const running = [];
let redis = null;
try {
  execFileSync(tolvekBin, ["build", "--root", root], { cwd: repoRoot, stdio: "ignore" });

  if (!installed("wrk", ["--version"])) {
    console.log("access log: skipped, wrk is not installed (Debian: apt-get install -y wrk)");
  } else {
    const servers = {};
    for (const format of ["off", "text", "json"]) {
      servers[format] = await start(root, { TOLVEK_ACCESS_LOG: format }, logDir, `access-${format}`);
      running.push(servers[format]);
    }
    const rounds = { off: [], text: [], json: [] };
    // The first request renders the page (and keeps it); then a round of load warms each server.
    for (const server of Object.values(servers)) await (await fetch(`${server.url}/blog/hello`)).arrayBuffer();
    for (const server of Object.values(servers)) wrk(`${server.url}/blog/hello`, 2);
    for (let round = 0; round < 5; round++) {
      for (const [format, server] of Object.entries(servers)) rounds[format].push(wrk(`${server.url}/blog/hello`, 2));
    }
    const rps = Object.fromEntries(Object.entries(rounds).map(([format, runs]) => [format, median(runs)]));
    for (const format of ["off", "text", "json"]) {
      console.log(`access log ${format.padEnd(4)}: ${rps[format].toFixed(0)} requests/s`);
    }
    console.log(
      `access log throughput ratio: text ${(rps.text / rps.off).toFixed(2)}, json ${(rps.json / rps.off).toFixed(2)} (goal >= 0.9)`,
    );
  }

  if (!installed("redis-server", ["--version"])) {
    console.log("rate limit: skipped, redis-server is not installed (Debian: apt-get install -y redis-server)");
  } else {
    const redisPort = await freePort();
    redis = spawn("redis-server", ["--port", String(redisPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"], {
      stdio: "ignore",
    });
    await sleep(300);
    const memory = await start(root, { TOLVEK_ACCESS_LOG: "off" }, logDir, "limit-memory");
    const shared = await start(
      root,
      { TOLVEK_ACCESS_LOG: "off", TOLVEK_RATE_LIMIT_REDIS: `redis://127.0.0.1:${redisPort}` },
      logDir,
      "limit-redis",
    );
    running.push(memory, shared);
    // Each call is its own client, so that the limit never answers instead of the action.
    let client = 0;
    const timeAction = async (url) => {
      const begin = process.hrtime.bigint();
      const response = await fetch(`${url}/__tolvek/action?path=/guestbook&name=sign`, {
        method: "POST",
        headers: { "content-type": "application/json", "x-forwarded-for": `198.51.${(client >> 8) & 255}.${client++ & 255}` },
        body: "{}",
      });
      await response.arrayBuffer();
      if (response.status !== 400) throw new Error(`action answered ${response.status}`);
      return Number(process.hrtime.bigint() - begin) / 1e6;
    };
    const times = { memory: [], redis: [] };
    for (let i = 0; i < 20; i++) await timeAction(memory.url), await timeAction(shared.url);  // warm
    for (let i = 0; i < 200; i++) {
      times.memory.push(await timeAction(memory.url));
      times.redis.push(await timeAction(shared.url));
    }
    const [inMemory, inRedis] = [median(times.memory), median(times.redis)];
    console.log(`action round trip, in-memory limit: ${inMemory.toFixed(2)} ms`);
    console.log(`action round trip, Redis limit:     ${inRedis.toFixed(2)} ms`);
    console.log(`rate limit in Redis ratio: ${(inRedis / inMemory).toFixed(2)} (goal <= 1.1)`);
  }
} finally {
  for (const server of running) await server.stop();
  redis?.kill();
  rmSync(logDir, { recursive: true, force: true });
  removeApp(root);
}
