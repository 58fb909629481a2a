// Pages sent as they render and responses sent as they are produced, read byte by byte from the
// socket: when each part arrives, how it is framed, and what the browser makes of it.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { test } from "node:test";
import { launchBrowser, openPage } from "./browser-helpers.mjs";
import { makeProject, repoRoot, tolvek } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const SUSPENSION_MS = 1500;

const files = {
  "package.json": '{ "name": "streaming", "private": true, "type": "module" }\n',
  "app/layout.tsx":
    'export default function Root({ children }: any) { return <html><head><title>s</title></head><body>{children}</body></html>; }\n',
  "app/slow/page.tsx": `import { Suspense, use, useState } from "react";
let later: Promise<string> | null = null;
function Later() {
  later ??= new Promise((resolve) => setTimeout(() => resolve("arrived later"), ${SUSPENSION_MS}));
  const text = use(later);
  later = null;
  return <p id="later">{text}</p>;
}
function Counter() {
  const [count, setCount] = useState(0);
  return <button id="count" onClick={() => setCount(count + 1)}>{count}</button>;
}
export default function Slow() {
  return <main><h1>shell</h1><Counter /><Suspense fallback={<p id="fallback">waiting</p>}><Later /></Suspense></main>;
}
`,
  "app/quick/page.tsx": "export default function Quick() { return <p>quick</p>; }\n",
  "app/pid/page.tsx": 'export default function Pid() { return <p id="pid">{process.pid}</p>; }\n',
  "app/api/events/route.ts": `import { writeFileSync } from "node:fs";
export function GET(request: Request) {
  let timer: any;
  let sent = 0;
  const body = new ReadableStream({
    start(controller) {
      timer = setInterval(() => {
        controller.enqueue(new TextEncoder().encode(\`data: \${sent++} \${Date.now()}\\n\\n\`));
        if (sent === 1000) { clearInterval(timer); controller.close(); }
      }, 100);
    },
    cancel() {
      clearInterval(timer);
      writeFileSync(new URL(request.url).searchParams.get("marker") ?? "/dev/null", "cancelled");
    },
  });
  return new Response(body, { headers: { "content-type": "text/event-stream", "cache-control": "no-cache" } });
}
`,
  "app/api/whole/route.ts": 'export function GET() { return new Response("whole text"); }\n',
  "app/never/page.tsx": `import { Suspense, use } from "react";
const never = new Promise<string>((resolve) => setTimeout(() => resolve("too late"), 60000));
function Never() { return <p>{use(never)}</p>; }
export default function Stuck() {
  return <main><h1>stuck</h1><Suspense fallback={<p id="fallback">still waiting</p>}><Never /></Suspense></main>;
}
`,
  "app/api/stall/route.ts": `import { writeFileSync } from "node:fs";
export function GET(request: Request) {
  const body = new ReadableStream({
    start(controller) { controller.enqueue(new TextEncoder().encode("first piece")); },
    cancel() { writeFileSync(new URL(request.url).searchParams.get("marker") ?? "/dev/null", "cancelled"); },
  });
  return new Response(body, { headers: { "content-type": "text/plain" } });
}
`,
  "app/quick/action.ts": `export async function report() {
  const encoder = new TextEncoder();
  const body = new ReadableStream({
    async start(controller) {
      controller.enqueue(encoder.encode("part one;"));
      await new Promise((resolve) => setTimeout(resolve, ${SUSPENSION_MS / 2}));
      controller.enqueue(encoder.encode("part two"));
      controller.close();
    },
  });
  return new Response(body, { headers: { "content-type": "text/plain" } });
}
`,
};

// One request on a raw socket: the head, the body's chunks as they arrived (with their arrival
// times after the request was written) and the body decoded from its framing.
function rawRequest(port, path, { method = "GET", version = "1.1", headers = {}, body = "", until = null } = {}) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, "127.0.0.1");
    const started = performance.now();
    const arrivals = [];
    let bytes = Buffer.alloc(0);
    const finish = () => {
      socket.destroy();
      const text = bytes.toString("latin1");
      const headEnd = text.indexOf("\r\n\r\n");
      const head = text.slice(0, headEnd);
      const raw = bytes.subarray(headEnd + 4);
      const chunked = /\r\ntransfer-encoding: chunked/i.test(head);
      // A chunked body cut short lacks its last chunk.
      const lastChunk = chunked && text.endsWith("\r\n0\r\n\r\n");
      const ended = performance.now() - started;
      resolve({ head, chunked, lastChunk, body: chunked ? dechunk(raw) : raw.toString("utf8"), arrivals, ended, socket });
    };
    socket.on("data", (data) => {
      arrivals.push({ at: performance.now() - started, text: data.toString("utf8") });
      bytes = Buffer.concat([bytes, data]);
      const text = bytes.toString("latin1");
      if (until !== null && until(text)) finish();
      else if (/\r\ntransfer-encoding: chunked/i.test(text) && text.endsWith("\r\n0\r\n\r\n")) finish();
    });
    socket.on("end", finish);
    socket.on("error", reject);
    const lines = [`${method} ${path} HTTP/${version}`, "host: 127.0.0.1", "connection: close"];
    for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
    if (method !== "GET") lines.push(`content-length: ${Buffer.byteLength(body)}`);
    socket.write(`${lines.join("\r\n")}\r\n\r\n${body}`);
  });
}

function dechunk(raw) {
  const pieces = [];
  let at = 0;
  for (;;) {
    const lineEnd = raw.indexOf("\r\n", at);
    const size = Number.parseInt(raw.subarray(at, lineEnd).toString("latin1"), 16);
    if (!(size > 0)) break;
    pieces.push(raw.subarray(lineEnd + 2, lineEnd + 2 + size));
    at = lineEnd + 2 + size + 2;
  }
  return Buffer.concat(pieces).toString("utf8");
}

test("pages stream from warm workers and responses as they are produced", { timeout: 240000 }, async (t) => {
  const project = makeProject(files, { inRepo: true });
  t.after(project.cleanup);
  const build = tolvek(["build", "--root", project.root], { cwd: repoRoot });
  assert.equal(build.status, 0, build.stderr);
  const dev = await startServer(project.root, { command: "dev" });
  const start = await startServer(project.root, { command: "start" });
  const whole = await startServer(project.root, { command: "start", env: { TOLVEK_STREAMING: "0" } });
  const bounded = await startServer(project.root, {
    command: "start",
    env: {
      TOLVEK_RENDER_WORKERS: "1",
      TOLVEK_RENDER_TIMEOUT_MS: String(2 * SUSPENSION_MS),
      TOLVEK_STREAM_IDLE_MS: String(SUSPENSION_MS / 3),
    },
  });
  t.after(() => Promise.all([dev.stop(), start.stop(), whole.stop(), bounded.stop()]));
  await rawRequest(dev.port, "/slow");  // the first render builds the page's modules

  await t.test("the shell, with the styles in the head, arrives before the slow boundary", async () => {
    const answer = await rawRequest(dev.port, "/slow");
    assert.match(answer.head, /^HTTP\/1\.1 200 OK\r\n/);
    assert.ok(answer.chunked, answer.head);
    const first = answer.arrivals[0];
    assert.ok(first.at < SUSPENSION_MS, `first bytes after ${first.at} ms`);
    const shell = answer.arrivals.filter((arrival) => arrival.at < SUSPENSION_MS / 2).map((arrival) => arrival.text).join("");
    assert.ok(shell.includes("<style data-tolvek-css>"), shell);
    assert.ok(shell.includes('<p id="fallback">waiting</p>'), shell);
    assert.ok(!shell.includes("arrived later"), shell);
    // The pieces make one document: the boundary's content, then the body insert, then the end.
    assert.ok(answer.body.startsWith("<!DOCTYPE html><!--tolvek-document--><html><head>"), answer.body.slice(0, 80));
    assert.ok(answer.body.includes("arrived later"), answer.body);
    assert.match(answer.body, /<script type="module" src="\/__tolvek\/client\?path=\/slow"><\/script>.*<\/body><\/html>$/s);
  });

  await t.test("clients that take the document whole get it whole", async () => {
    const rows = [
      ["HTTP/1.0", dev, { version: "1.0" }],
      ["a crawler", dev, { headers: { "user-agent": "Mozilla/5.0 (compatible; Googlebot/2.1)" } }],
      ["TOLVEK_STREAMING=0", whole, {}],
    ];
    for (const [why, server, options] of rows) {
      const answer = await rawRequest(server.port, "/slow", options);
      assert.ok(!answer.chunked, why);
      assert.match(answer.head, /\r\ncontent-length: \d+/i, why);
      assert.ok(answer.body.includes("arrived later") && answer.body.endsWith("</body></html>"), why);
    }
  });

  await t.test("production keeps a streamed page once it ended and serves it whole", async () => {
    const first = await rawRequest(start.port, "/quick");
    assert.ok(first.chunked, first.head);
    const second = await rawRequest(start.port, "/quick");
    assert.ok(!second.chunked, second.head);
    assert.equal(second.body, first.body);
  });

  await t.test("a response body still being produced is sent as it comes; one given whole is not", async () => {
    const marker = join(project.root, "cancelled.txt");
    const events = await rawRequest(dev.port, `/api/events?marker=${encodeURIComponent(marker)}`, {
      until: (text) => (text.match(/data: /g) ?? []).length >= 3,
    });
    assert.match(events.head, /\r\ncontent-type: text\/event-stream/);
    assert.ok(events.chunked, events.head);
    // The client leaves: the server cancels the body, whose source cleans up.
    for (let waited = 0; !existsSync(marker) && waited < 5000; waited += 50) await new Promise((r) => setTimeout(r, 50));
    assert.ok(existsSync(marker), "the stream was not cancelled");

    const plain = await rawRequest(dev.port, "/api/whole");
    assert.ok(!plain.chunked, plain.head);
    assert.equal(plain.body, "whole text");
  });

  // Regression: every streamed page let the jobs in line open an extra worker at once, so a busy
  // server started (and soon ended) a worker for nearly every page it rendered.
  await t.test("quick streamed pages requested together share the pool's one worker", async () => {
    const answers = await Promise.all([0, 1, 2, 3, 4, 5].map((n) => rawRequest(bounded.port, `/pid?n=${n}`)));
    assert.ok(answers.every((answer) => answer.chunked && answer.lastChunk));
    const pids = new Set(answers.map((answer) => /<p id="pid">(\d+)<\/p>/.exec(answer.body)[1]));
    assert.equal(pids.size, 1, `rendered by workers ${[...pids].join(", ")}`);
  });

  await t.test("a page still suspended at the renderer deadline is closed with its fallback, and the next request is served", async () => {
    await rawRequest(bounded.port, "/quick"); // the worker starts before the deadline is timed
    const answer = await rawRequest(bounded.port, "/never");
    assert.match(answer.head, /^HTTP\/1\.1 200 OK\r\n/);
    assert.ok(answer.chunked && answer.lastChunk, answer.head);
    assert.ok(answer.ended >= 2 * SUSPENSION_MS && answer.ended < 2 * SUSPENSION_MS + 5000, `the document ended after ${answer.ended} ms`);
    assert.ok(answer.body.includes('<p id="fallback">still waiting</p>') && !answer.body.includes("too late"), answer.body);
    assert.match(answer.body, /<script type="module" src="\/__tolvek\/client\/[0-9a-f]+\.js"><\/script><\/body><\/html>$/);
    const next = await rawRequest(bounded.port, "/quick");
    assert.match(next.head, /^HTTP\/1\.1 200 OK\r\n/);
    assert.ok(next.body.includes("<p>quick</p>"), next.body);
  });

  // Regression: a body stopped for being idle ended with the last chunk, so the client took the
  // part it had got for the whole body.
  await t.test("a response body that stalls longer than TOLVEK_STREAM_IDLE_MS is cut short and its source cancelled", async () => {
    const marker = join(project.root, "stalled.txt");
    const answer = await rawRequest(bounded.port, `/api/stall?marker=${encodeURIComponent(marker)}`);
    assert.ok(answer.chunked, answer.head);
    assert.equal(answer.body, "first piece");
    assert.ok(!answer.lastChunk, "a body cut short must not look complete");
    assert.ok(answer.ended >= SUSPENSION_MS / 3 && answer.ended < 2 * SUSPENSION_MS, `the connection ended after ${answer.ended} ms`);
    for (let waited = 0; !existsSync(marker) && waited < 5000; waited += 50) await new Promise((r) => setTimeout(r, 50));
    assert.ok(existsSync(marker), "the stalled stream was not cancelled");
    const next = await rawRequest(bounded.port, "/api/whole");
    assert.equal(next.body, "whole text");
  });

  await t.test("an action that returns a body still being produced sends it as it comes", async () => {
    const rows = [
      ["streamed", start, true],
      ["TOLVEK_STREAMING=0", whole, false],
    ];
    for (const [why, server, streamed] of rows) {
      const answer = await rawRequest(server.port, "/__tolvek/action?path=/quick&name=report", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: "{}",
      });
      assert.match(answer.head, /^HTTP\/1\.1 200 OK\r\n/, why);
      assert.equal(answer.chunked, streamed, `${why}: ${answer.head}`);
      assert.equal(answer.body, "part one;part two", why);
      const firstPart = answer.arrivals.find((arrival) => arrival.text.includes("part one;"));
      const secondPart = answer.arrivals.find((arrival) => arrival.text.includes("part two"));
      if (streamed) assert.ok(secondPart.at - firstPart.at >= SUSPENSION_MS / 4, `${why}: parts ${firstPart.at} and ${secondPart.at} ms`);
      else assert.equal(firstPart, secondPart, why);
    }
  });

  await t.test("the streamed page hydrates and an EventSource gets events as they are written", async () => {
    const browser = await launchBrowser();
    try {
      const { page, problems } = await openPage(browser, dev.url + "/slow");
      await page.waitForSelector("#later");
      await page.waitForFunction(() => globalThis.__TOLVEK_ROOT__ !== undefined);
      await page.click("#count");
      await page.waitForFunction(() => document.querySelector("#count")?.textContent === "1");
      const received = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const source = new EventSource("/api/events");
            const got = [];
            source.onmessage = (event) => {
              got.push(event.data);
              if (got.length === 3) {
                source.close();
                resolve(got);
              }
            };
          }),
      );
      assert.deepEqual(received.map((data) => data.split(" ")[0]), ["0", "1", "2"]);
      // The app has no favicon: the browser's own request for /favicon.ico is the one 404.
      assert.deepEqual(problems.filter((text) => !text.startsWith("Failed to load resource: the server responded with a status of 404")), []);
    } finally {
      await browser.close();
    }
  });
});
