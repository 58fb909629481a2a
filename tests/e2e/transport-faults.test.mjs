// Faults of the transport seen from outside: refusals that must reach a client sending its whole
// body before it reads, the Host and Origin rules against DNS rebinding, the deadline of a whole
// body, the bound on connections, and an answer whose headers are too large to send.
import assert from "node:assert/strict";
import { lookup } from "node:dns/promises";
import { request as httpRequest } from "node:http";
import { connect } from "node:net";
import { hostname } from "node:os";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { makeProject } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const ECHO = `export async function POST(request: Request) {
  return { bytes: (await request.arrayBuffer()).byteLength };
}
`;
const PAGE = "export default function Home() { return <p>home</p>; }\n";
const ACTION = "export async function sign(form: unknown) { return { ok: true }; }\n";
const BIG_HEADER = `export function GET() {
  return new Response("x", { headers: { "x-big": "a".repeat(200000) } });
}
`;
const TOO_LARGE = "Failed to buffer the request body: length limit exceeded";

/// Writes `parts` one after another on a new connection, waiting `pause` ms after each but the
/// last, and reads only once everything is written, as Python's http.client does. Resolves to
/// { status, body } of the answer, or rejects with the connection's error (a reset, a broken pipe).
function sendThenRead(port, parts, { address = "127.0.0.1", pause = 150 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: address, port });
    socket.once("error", reject);
    socket.once("connect", async () => {
      for (const [index, part] of parts.entries()) {
        await new Promise((written) => socket.write(part, written));
        if (index < parts.length - 1) await sleep(pause);
      }
      const chunks = [];
      socket.on("data", (chunk) => chunks.push(chunk));
      socket.once("end", () => {
        socket.destroy();
        const text = Buffer.concat(chunks).toString("latin1");
        const split = text.indexOf("\r\n\r\n");
        resolve({ status: Number(text.slice(9, 12)), body: text.slice(split + 4) });
      });
    });
  });
}

/// The status and body of one request sent over node:http with the headers given (Host included).
function ask(address, port, { method = "GET", path, headers }) {
  return new Promise((resolve, reject) => {
    const request = httpRequest({ host: address, port, method, path, headers, agent: false }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString("utf8") }));
    });
    // A WebSocket handshake accepted: 101 with no body to read.
    request.on("upgrade", (response, socket) => {
      socket.destroy();
      resolve({ status: response.statusCode, body: "" });
    });
    request.on("error", reject);
    request.end();
  });
}

describe("refusals reach a client that sends its whole body before reading", () => {
  let project;
  let server;
  before(async () => {
    project = makeProject({ "app/page.tsx": PAGE, "app/action.ts": ACTION, "app/api/echo/route.ts": ECHO });
    server = await startServer(project.root);
  });
  after(async () => {
    await server.stop();
    project.cleanup();
  });

  const twoMiB = Buffer.alloc(2 * 1024 * 1024, 97);
  const multipart = (size) => {
    const body = Buffer.concat([
      Buffer.from('--b\r\nContent-Disposition: form-data; name="file"; filename="a.bin"\r\n\r\n'),
      Buffer.alloc(size, 98),
      Buffer.from("\r\n--b--\r\n"),
    ]);
    const head =
      "POST /__tolvek/action?path=/&name=sign HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
      `Content-Type: multipart/form-data; boundary=b\r\nContent-Length: ${body.length}\r\n\r\n`;
    return [head, body];
  };
  // Each row sends its head first and the body after a pause, so the answer is written (and,
  // without the lingering close, the socket closed) before the body arrives.
  const rows = [
    {
      why: "an API body of 2 MiB, over the 1 MiB limit by its Content-Length, is never read",
      parts: [`POST /api/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${twoMiB.length}\r\n\r\n`, twoMiB],
      status: 413,
      body: TOO_LARGE,
    },
    {
      why: "a chunked API body announcing a 2 MiB chunk is cut off at the limit",
      parts: ["POST /api/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n", Buffer.concat([twoMiB, Buffer.from("\r\n0\r\n\r\n")])],
      status: 413,
      body: TOO_LARGE,
    },
    { why: "a 100 KB multipart post to an action, over its 64 KiB", parts: multipart(100 * 1024), status: 413, body: TOO_LARGE },
    {
      why: "a 2 MiB body for a Host that is not allowed is refused from the head",
      parts: [`POST /api/echo HTTP/1.1\r\nHost: evil.example\r\nContent-Length: ${twoMiB.length}\r\n\r\n`, twoMiB],
      status: 403,
      body: 'Host "evil.example" is not allowed. To allow it, add it to TOLVEK_ALLOWED_HOSTS.',
    },
    {
      why: "a 60 KB multipart post to an action is read whole, then refused for its type",
      parts: multipart(60 * 1024),
      status: 415,
      body: "Action payload must be JSON or URL-encoded form data",
    },
  ];
  for (const row of rows) {
    test(row.why, async () => {
      assert.deepEqual(await sendThenRead(server.port, row.parts), { status: row.status, body: row.body });
    });
  }

  test("Node's fetch posting 100 KB of multipart form data to an action gets its 413", async () => {
    const form = new FormData();
    form.append("file", new Blob([Buffer.alloc(100 * 1024, 98)]), "a.bin");
    const answer = await fetch(`${server.url}/__tolvek/action?path=/&name=sign`, { method: "POST", body: form });
    assert.equal(answer.status, 413);
    assert.equal(await answer.text(), TOO_LARGE);
  });
});

describe("the development server answers only its own hosts (DNS rebinding)", () => {
  let project;
  let server;
  let address;
  const name = hostname().toLowerCase();
  before(async () => {
    // Listening on the machine's own name shows that the --host value is allowed.
    address = (await lookup(name)).address;
    project = makeProject({ "app/page.tsx": PAGE });
    server = await startServer(project.root, {
      host: name,
      env: { TOLVEK_ALLOWED_HOSTS: "allowed.example", TOLVEK_EDITOR: "true" },
    });
  });
  after(async () => {
    await server.stop();
    project.cleanup();
  });

  const refused = (host) => `Host "${host}" is not allowed. To allow it, add it to TOLVEK_ALLOWED_HOSTS.`;
  const frame = "/__tolvek/source-frame?file=app%2Fpage.tsx&line=1&column=1";
  const editor = "/__tolvek/open-in-editor?file=app%2Fpage.tsx&line=1&column=1";
  const upgrade = { connection: "Upgrade", upgrade: "websocket", "sec-websocket-version": "13", "sec-websocket-key": "dGhlIHNhbXBsZSBub25jZQ==" };
  const rows = [
    { host: "localhost", allowed: true, why: "the loopback name" },
    { host: "shop.localhost", allowed: true, why: "a *.localhost name, which browsers resolve to loopback themselves" },
    { host: "127.0.0.1", allowed: true, why: "an IPv4 literal: rebinding needs a name" },
    { host: "[::1]", allowed: true, why: "an IPv6 literal" },
    { host: name, allowed: true, why: "the --host value" },
    { host: "allowed.example", allowed: true, why: "a name listed in TOLVEK_ALLOWED_HOSTS" },
    { host: "evil.example", allowed: false, why: "a rebinding name, even with its own matching Origin" },
  ];
  for (const row of rows) {
    test(`${row.host}: ${row.why}`, async () => {
      const host = `${row.host}:${server.port}`;
      const headers = { host, origin: `http://${host}` };
      const answers = {
        frame: await ask(address, server.port, { path: frame, headers }),
        editor: await ask(address, server.port, { method: "POST", path: editor, headers }),
        websocket: await ask(address, server.port, { path: "/__tolvek/hmr", headers: { ...headers, ...upgrade } }),
      };
      if (row.allowed) {
        assert.deepEqual(
          Object.fromEntries(Object.entries(answers).map(([key, answer]) => [key, answer.status])),
          { frame: 200, editor: 204, websocket: 101 },
        );
      } else {
        const refusal = { status: 403, body: refused(row.host) };
        assert.deepEqual(answers, { frame: refusal, editor: refusal, websocket: refusal });
      }
    });
  }

  test("the hot-reload socket refuses another site's Origin and lets a client without one connect", async () => {
    const host = `localhost:${server.port}`;
    const foreign = await ask(address, server.port, { path: "/__tolvek/hmr", headers: { host, origin: "http://evil.example", ...upgrade } });
    assert.deepEqual(foreign, { status: 403, body: "Cross-origin hot-reload connection blocked" });
    const otherPort = await ask(address, server.port, { path: "/__tolvek/hmr", headers: { host, origin: "http://localhost:1", ...upgrade } });
    assert.equal(otherPort.status, 403);
    assert.equal((await ask(address, server.port, { path: "/__tolvek/hmr", headers: { host, ...upgrade } })).status, 101);
  });
});

describe("bounds on bodies and connections", () => {
  let project;
  before(() => {
    project = makeProject({ "app/page.tsx": PAGE, "app/api/echo/route.ts": ECHO, "public/robots.txt": "User-agent: *\n" });
  });
  after(() => project.cleanup());

  test("a body sent a byte at a time gets 408 once TOLVEK_BODY_TIMEOUT_MS has passed, whether read or skipped", async () => {
    const server = await startServer(project.root, { env: { TOLVEK_BODY_TIMEOUT_MS: "400" } });
    try {
      // One road reads the body for its handler (an API route), the other skips it (a public file).
      for (const path of ["/api/echo", "/robots.txt"]) {
        const trickle = [`POST ${path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n`];
        for (let i = 0; i < 20; i += 1) trickle.push("a");
        assert.deepEqual(await sendThenRead(server.port, trickle, { pause: 100 }), {
          status: 408,
          body: "Request body not complete within 400 ms",
        }, path);
      }
    } finally {
      await server.stop();
    }
  });

  test("with TOLVEK_MAX_CONNECTIONS=2 a third connection is served only once one of the two closes", async () => {
    const server = await startServer(project.root, { env: { TOLVEK_MAX_CONNECTIONS: "2" } });
    const open = (onData) => {
      const socket = connect({ host: "127.0.0.1", port: server.port });
      socket.on("data", onData);
      socket.on("error", () => {});
      socket.write("GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
      return socket;
    };
    const answered = (socket) => new Promise((resolve) => socket.once("data", resolve));
    try {
      const first = open(() => {});
      const second = open(() => {});
      await Promise.all([answered(first), answered(second)]);
      let third = "";
      const waiting = open((chunk) => (third += chunk));
      await sleep(700);
      assert.equal(third, "", "the third connection was served while two were open");
      first.destroy();
      for (let i = 0; i < 100 && third === ""; i += 1) await sleep(50);
      assert.match(third, /^HTTP\/1\.1 200 OK\r\n/);
      second.destroy();
      waiting.destroy();
    } finally {
      await server.stop();
    }
  });

  test("an answer with a 200 KB header gets a 500 that says so, and a warning in the log", async () => {
    const big = makeProject({ "app/api/big/route.ts": BIG_HEADER });
    const server = await startServer(big.root);
    try {
      const answer = await fetch(`${server.url}/api/big`);
      assert.equal(answer.status, 500);
      const text = await answer.text();
      const match = /^Response header fields too large: (\d+) bytes, more than the 65536 that can be sent$/.exec(text);
      assert.ok(match && Number(match[1]) > 200000, text);
      for (let i = 0; i < 40 && !server.logs().includes("request failed"); i += 1) await sleep(50);
      assert.ok(server.logs().includes(`request failed method=GET path=/api/big status=500 error=${text}`), server.logs());
    } finally {
      await server.stop();
      big.cleanup();
    }
  });
});
