// Several instances behind a load balancer: two `tolvek start` of the demo app behind nginx,
// sharing the action rate limit through Redis. Debian's redis-server and nginx are started here
// on free loopback ports, with their files in a temporary folder, and stopped at the end; the
// whole file is skipped, saying why, when either program is missing (scripts/setup installs both).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import { repoRoot, tolvek, tolvekBin } from "./helpers.mjs";
import { copyApp, freePort, removeApp, startServer } from "./server-helpers.mjs";

// The program's path, from the search path or the system folders outside it.
function findProgram(name) {
  for (const dir of [...(process.env.PATH ?? "").split(":"), "/usr/sbin", "/usr/bin", "/sbin"]) {
    if (dir && existsSync(join(dir, name))) return join(dir, name);
  }
  return null;
}

const redisServer = findProgram("redis-server");
const nginx = findProgram("nginx");
const missing = [!redisServer && "redis-server", !nginx && "nginx"].filter(Boolean);
const skip = missing.length > 0 ? `${missing.join(" and ")} not installed (scripts/setup installs them)` : false;

async function waitFor(predicate, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/// `redis-server` on `port`, without persistence; resolves once it answers.
async function startRedis(port) {
  const child = spawn(redisServer, ["--port", String(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  await waitFor(() => output.includes("Ready to accept connections"), `redis-server to start:\n${output}`);
  return child;
}

/// nginx in front of the `upstreams` ports, its configuration, pid and temporary files in `dir`;
/// only connection errors move a request to the other instance.
async function startNginx(dir, port, upstreams) {
  const conf = `daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  upstream tolvek {
${upstreams.map((upstream) => `    server 127.0.0.1:${upstream} max_fails=1 fail_timeout=2s;`).join("\n")}
  }
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://tolvek;
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_next_upstream error;
    }
  }
}
`;
  writeFileSync(join(dir, "nginx.conf"), conf);
  const child = spawn(nginx, ["-p", dir, "-c", join(dir, "nginx.conf"), "-e", join(dir, "error.log")], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  await waitFor(async () => {
    try {
      await fetch(`http://127.0.0.1:${port}/__tolvek/health`);
      return true;
    } catch {
      return false;
    }
  }, "nginx to listen");
  return child;
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
}

/// Sends the signal and resolves with how the process ended: { code, signal }.
function endWith(server, signal) {
  return new Promise((resolve) => {
    server.child.once("exit", (code, how) => resolve({ code, signal: how }));
    server.child.kill(signal);
  });
}

async function healthy(url) {
  try {
    const response = await fetch(`${url}/__tolvek/health`);
    return response.status === 200 && (await response.text()) === "ok";
  } catch {
    return false;
  }
}

// One action call of the demo's guestbook; an empty message is refused by the action (400),
// which still counts as a call the limit allowed.
async function callAction(url, headers = {}) {
  const response = await fetch(`${url}/__tolvek/action?path=/guestbook&name=sign`, {
    method: "POST",
    headers: { "content-type": "application/json", ...headers },
    body: "{}",
  });
  await response.arrayBuffer();
  return response.status;
}

async function metrics(url, headers = {}) {
  const response = await fetch(`${url}/__tolvek/metrics`, { headers });
  return { status: response.status, text: await response.text() };
}

describe("several instances behind nginx", { skip }, () => {
  let root;
  let work;
  let redis;
  let redisPort;
  let balancer;
  let lb;
  const instances = [];
  const env = () => ({
    TOLVEK_RATE_LIMIT_REDIS: `redis://127.0.0.1:${redisPort}`,
    TOLVEK_METRICS_TOKEN: "metrics-token",
    TOLVEK_RENDER_WORKERS: "1",
  });
  const startInstance = async (port) => {
    const server = await startServer(root, { command: "start", env: env(), port });
    await waitFor(() => healthy(server.url), `instance on port ${server.port} to be healthy`);
    return server;
  };

  before(async () => {
    root = copyApp(join(repoRoot, "examples/demo"));
    execFileSync(tolvekBin, ["build", "--root", root], { cwd: repoRoot, stdio: "ignore" });
    work = mkdtempSync(join(tmpdir(), "tolvek-deploy-"));
    redisPort = await freePort();
    redis = await startRedis(redisPort);
    instances.push(await startInstance(await freePort()), await startInstance(await freePort()));
    const port = await freePort();
    balancer = await startNginx(work, port, instances.map((instance) => instance.port));
    lb = `http://127.0.0.1:${port}`;
  });

  after(async () => {
    await stopChild(balancer);
    for (const instance of instances) await instance.stop();
    await stopChild(redis);
    if (work) rmSync(work, { recursive: true, force: true });
    if (root) removeApp(root);
  });

  test("the 61st action call within a minute, spread over both instances, gets 429", async () => {
    const statuses = [];
    for (let i = 0; i < 61; i++) statuses.push(await callAction(lb));
    assert.deepEqual(statuses.slice(0, 60), Array(60).fill(400));  // the action's own refusal of an empty message
    assert.equal(statuses[60], 429);
    // Both instances took calls, so only the shared count can have refused the last one.
    for (const instance of instances) {
      const { text } = await metrics(instance.url);
      assert.match(text, /tolvek_http_requests_total\{route="\/__tolvek\/action",status="400"\} [1-9]/);
    }
  });

  test("without Redis an instance counts in memory, and goes back to Redis when it returns", async () => {
    const [instance] = instances;
    const client = { "x-forwarded-for": "198.51.100.23" };  // a fresh key, far from its limit
    redis.kill("SIGKILL");
    await new Promise((resolve) => redis.once("exit", resolve));
    assert.equal(await callAction(instance.url, client), 400);
    assert.equal(await callAction(instance.url, client), 400);
    assert.match((await metrics(instance.url)).text, /\ntolvek_rate_limit_redis_fallback 1\n/);
    assert.match(
      instance.logs(),
      new RegExp(`rate limit: Redis at 127\\.0\\.0\\.1:${redisPort} is unreachable \\(.+\\); action calls are counted in this instance's memory`),
    );

    redis = await startRedis(redisPort);
    await waitFor(async () => {
      await callAction(instance.url, client);
      return /\ntolvek_rate_limit_redis_fallback 0\n/.test((await metrics(instance.url)).text);
    }, "the instance to use Redis again");
    assert.match(instance.logs(), new RegExp(`rate limit: Redis at 127\\.0\\.0\\.1:${redisPort} is reachable again`));
  });

  test("health, metrics and the access log as the load balancer and operators see them", async () => {
    const [instance] = instances;
    const cases = [
      // [what, url, headers, status, body test]
      ["health through nginx", `${lb}/__tolvek/health`, {}, 200, (body) => body === "ok"],
      ["metrics to a loopback peer", `${instance.url}/__tolvek/metrics`, {}, 200, (body) => body.includes("# TYPE tolvek_render_workers gauge\ntolvek_render_workers 1\n")],
      // Through the proxy every client is a loopback peer: the forwarding header gives it away.
      ["metrics through nginx", `${lb}/__tolvek/metrics`, {}, 404, (body) => body.includes("<pre>Route not found</pre>")],
      ["metrics through nginx with the token", `${lb}/__tolvek/metrics`, { authorization: "Bearer metrics-token" }, 200, (body) => body.includes("tolvek_page_cache_hits_total")],
      ["metrics through nginx with a wrong token", `${lb}/__tolvek/metrics`, { authorization: "Bearer nope" }, 404, (body) => body.includes("<pre>Route not found</pre>")],
    ];
    for (const [what, url, headers, status, check] of cases) {
      const response = await fetch(url, { headers });
      const body = await response.text();
      assert.equal(response.status, status, what);
      assert.ok(check(body), `${what}: ${body.slice(0, 300)}`);
    }
    assert.equal((await fetch(`${lb}/about?secret=1`)).status, 200);
    await waitFor(
      () => instances.some((server) => /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z GET \/about 200 \d+ \d+\.\d{3}ms 127\.0\.0\.1$/m.test(server.logs())),
      "the access-log line of GET /about (query left out, client as the limit names it)",
      2000,
    );
  });

  // Skipped in the sanitizer build (scripts/check sets TOLVEK_SANITIZED): its instances answer
  // several times slower, so the timing of a restart under load is not what it measures; the
  // ordinary run covers it.
  test("a rolling restart under load loses no request", {
    skip: process.env.TOLVEK_SANITIZED === "1" && "instances under the sanitizers are too slow for a restart under load",
  }, async () => {
    let running = true;
    const outcomes = { ok: 0, failed: [] };
    const worker = async () => {
      while (running) {
        try {
          const response = await fetch(`${lb}/`);
          await response.arrayBuffer();
          if (response.status === 200) outcomes.ok += 1;
          else outcomes.failed.push(`status ${response.status}`);
        } catch (error) {
          outcomes.failed.push(String(error.cause ?? error));
        }
      }
    };
    const load = [worker(), worker(), worker(), worker()];
    try {
      for (let i = 0; i < instances.length; i++) {
        await sleep(300);
        const old = instances[i];
        assert.deepEqual(await endWith(old, "SIGTERM"), { code: 0, signal: null }, "a drained instance exits with 0");
        assert.match(old.logs(), /draining connections=\d+ timeout_ms=10000[\s\S]*drained/);
        instances[i] = await startInstance(old.port);
        // As an operator would: the next instance stops once this one is healthy and nginx has
        // taken it back (its refused connections marked it failed for fail_timeout, 2 s): its
        // access log shows requests of the load arriving through nginx.
        await waitFor(
          async () => (await fetch(`http://127.0.0.1:${old.port}/__tolvek/health`).catch(() => null))?.status === 200,
          "the restarted instance to be healthy",
          15000,
        );
        const restarted = instances[i];
        await waitFor(() => /Z GET \/ 200 /.test(restarted.logs()), "nginx to send the load to the restarted instance again", 20000);
      }
      await sleep(300);
    } finally {
      running = false;
      await Promise.all(load);
    }
    assert.deepEqual(outcomes.failed, []);
    assert.ok(outcomes.ok > 20, `only ${outcomes.ok} requests were answered`);
  });
});

// The stop signals of one instance: a graceful stop ends with status 0, a second signal ends at
// once by that signal, and TOLVEK_SHUTDOWN_TIMEOUT_MS=0 skips the drain.
describe("stop signals", () => {
  let root;
  before(() => {
    root = copyApp(join(repoRoot, "examples/demo"));
    execFileSync(tolvekBin, ["build", "--root", root], { cwd: repoRoot, stdio: "ignore" });
  });
  after(() => root && removeApp(root));

  for (const [name, env, signals, ending] of [
    ["SIGTERM drains and exits with 0", {}, ["SIGTERM"], { code: 0, signal: null }],
    ["SIGINT drains and exits with 0", {}, ["SIGINT"], { code: 0, signal: null }],
    ["TOLVEK_SHUTDOWN_TIMEOUT_MS=0 ends at once by the signal", { TOLVEK_SHUTDOWN_TIMEOUT_MS: "0" }, ["SIGTERM"], { code: null, signal: "SIGTERM" }],
  ]) {
    test(name, async () => {
      const server = await startServer(root, { command: "start", env });
      try {
        const ended = new Promise((resolve) => server.child.once("exit", (code, signal) => resolve({ code, signal })));
        for (const signal of signals) server.child.kill(signal);
        assert.deepEqual(await ended, ending);
      } finally {
        await server.stop();
      }
    });
  }

  test("an invalid TOLVEK_SHUTDOWN_TIMEOUT_MS or TOLVEK_RATE_LIMIT_REDIS stops `start` before it listens", () => {
    for (const [variable, value, message] of [
      ["TOLVEK_SHUTDOWN_TIMEOUT_MS", "ten", "Invalid TOLVEK_SHUTDOWN_TIMEOUT_MS: ten (expected a number of milliseconds)"],
      ["TOLVEK_RATE_LIMIT_REDIS", "localhost:6379", "Invalid TOLVEK_RATE_LIMIT_REDIS: localhost:6379 (expected redis://host:port[/db])"],
      ["TOLVEK_ACCESS_LOG", "yes", "Invalid TOLVEK_ACCESS_LOG: yes (expected text, json or off)"],
    ]) {
      const result = tolvek(["start", "--root", root, "--host", "127.0.0.1", "--port", "0"], {
        cwd: repoRoot,
        env: { ...process.env, [variable]: value },
      });
      assert.equal(result.status, 1, variable);
      assert.ok(result.stderr.includes(message), `${variable}: ${result.stderr}`);
      assert.ok(!result.stdout.includes("listening"), variable);
    }
  });
});
