// Requests reaching the application through the running binary: the standard Request of API
// routes, several set-cookie lines, the page's query and server data (`load`), and the command
// line of a custom renderer, which never carries any of it.
import assert from "node:assert/strict";
import { request as httpRequest } from "node:http";
import { after, before, describe, test } from "node:test";
import { makeProject } from "./helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const ECHO = `export async function handle(request: Request) {
  const body = new Uint8Array(await request.arrayBuffer());
  return {
    method: request.method,
    url: request.url,
    headers: Object.fromEntries([...request.headers].filter(([name]) => !["connection", "content-length"].includes(name))),
    bytes: [...body],
  };
}
export const GET = handle, POST = handle, PUT = handle, DELETE = handle;
`;

const PARSE = `export async function POST(request: Request) {
  const type = request.headers.get("content-type") ?? "";
  if (type.startsWith("application/json")) {
    try {
      return { json: await request.json() };
    } catch (error) {
      return { rejected: (error as Error).name };
    }
  }
  const form = await request.formData();
  return { form: [...form.entries()].map(([key, value]) => [key, String(value)]) };
}
`;

const COOKIES = `export function GET(request: Request) {
  const headers = new Headers({ "content-type": "text/plain" });
  headers.append("set-cookie", "a=1; Path=/");
  headers.append("set-cookie", "b=2; Path=/; HttpOnly");
  return new Response(request.headers.get("cookie") ?? "no cookie", { headers });
}
`;

/// The raw answer to one request: status, header lines as sent (names lower case) and body.
function raw(url, { method = "GET", path, headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const request = httpRequest(`${url}${path}`, { method, headers }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => {
        const lines = [];
        for (let i = 0; i < response.rawHeaders.length; i += 2) {
          lines.push([response.rawHeaders[i].toLowerCase(), response.rawHeaders[i + 1]]);
        }
        resolve({ status: response.statusCode, lines, text: Buffer.concat(chunks).toString("utf8") });
      });
    });
    request.on("error", reject);
    request.end(body);
  });
}

describe("API routes get the request the server received", () => {
  let project;
  let server;
  before(async () => {
    project = makeProject({
      "app/api/echo/route.ts": ECHO,
      "app/api/parse/route.ts": PARSE,
      "app/api/cookies/route.ts": COOKIES,
    });
    server = await startServer(project.root);
  });
  after(async () => {
    await server.stop();
    project.cleanup();
  });

  const host = () => new URL(server.url).host;
  // Each row: the request, then what the echo handler must have seen.
  const rows = [
    {
      why: "method, full URL with the query, and headers as sent",
      request: { method: "GET", path: "/api/echo?page=2&tag=a&tag=b", headers: { "x-trace": "t1", cookie: "session=abc; theme=dark" } },
      seen: (h) => ({
        method: "GET",
        url: `http://${h}/api/echo?page=2&tag=a&tag=b`,
        headers: { cookie: "session=abc; theme=dark", host: h, "x-trace": "t1" },
        bytes: [],
      }),
    },
    {
      why: "a JSON body arrives byte for byte",
      request: { method: "POST", path: "/api/echo", headers: { "content-type": "application/json" }, body: '{"n":1}' },
      seen: (h) => ({
        method: "POST",
        url: `http://${h}/api/echo`,
        headers: { "content-type": "application/json", host: h },
        bytes: [...Buffer.from('{"n":1}')],
      }),
    },
    {
      why: "a binary body keeps bytes that are not UTF-8, including a line feed and NUL",
      request: { method: "PUT", path: "/api/echo", body: Buffer.from([0, 10, 0xff, 0xfe, 13]) },
      seen: (h) => ({ method: "PUT", url: `http://${h}/api/echo`, headers: { host: h }, bytes: [0, 10, 0xff, 0xfe, 13] }),
    },
    {
      why: "header and query bytes that are not UTF-8 arrive as the bytes they were (one character each), never a crash",
      request: { method: "GET", path: "/api/echo?q=%FF", headers: { "x-raw": Buffer.from([0x63, 0xe9]).toString("latin1") } },
      seen: (h) => ({ method: "GET", url: `http://${h}/api/echo?q=%FF`, headers: { host: h, "x-raw": "c\u00e9" }, bytes: [] }),
    },
  ];
  for (const row of rows) {
    test(row.why, async () => {
      const answer = await raw(server.url, row.request);
      assert.equal(answer.status, 200, answer.text);
      assert.deepEqual(JSON.parse(answer.text), row.seen(host()));
    });
  }

  test("JSON and form bodies parse through the standard methods; malformed JSON rejects in the handler", async () => {
    const post = async (type, body) =>
      JSON.parse((await raw(server.url, { method: "POST", path: "/api/parse", headers: { "content-type": type }, body })).text);
    assert.deepEqual(await post("application/json", '{"items":[1,2]}'), { json: { items: [1, 2] } });
    assert.deepEqual(await post("application/x-www-form-urlencoded", "name=Ada+L&tag=x&tag=y"), {
      form: [["name", "Ada L"], ["tag", "x"], ["tag", "y"]],
    });
    assert.deepEqual(await post("application/json", "{not json"), { rejected: "SyntaxError" });
  });

  test("a body over 1 MiB is refused with 413 before the handler runs; 1 MiB itself passes", async () => {
    const limit = 1024 * 1024;
    const over = await raw(server.url, { method: "POST", path: "/api/echo", body: Buffer.alloc(limit + 1, 97) });
    assert.equal(over.status, 413);
    assert.equal(over.text, "Failed to buffer the request body: length limit exceeded");
    const at = await raw(server.url, { method: "POST", path: "/api/parse", headers: { "content-type": "application/json" }, body: `"${"a".repeat(limit - 2)}"` });
    assert.equal(at.status, 200);
    assert.equal(JSON.parse(at.text).json.length, limit - 2);
  });

  test("several set-cookie values leave as separate header lines, and the cookie comes back", async () => {
    const answer = await raw(server.url, { path: "/api/cookies", headers: { cookie: "a=1; b=2" } });
    assert.deepEqual(
      answer.lines.filter(([name]) => name === "set-cookie"),
      [["set-cookie", "a=1; Path=/"], ["set-cookie", "b=2; Path=/; HttpOnly"]],
    );
    assert.equal(answer.text, "a=1; b=2");
  });
});

test("TOLVEK_API_BODY_LIMIT changes the limit; TOLVEK_REQUEST_DATA=off brings back the bare request", async () => {
  const project = makeProject({ "app/api/echo/route.ts": ECHO });
  const limited = await startServer(project.root, { env: { TOLVEK_API_BODY_LIMIT: "4" } });
  try {
    assert.equal((await raw(limited.url, { method: "POST", path: "/api/echo", body: "abcde" })).status, 413);
    assert.equal((await raw(limited.url, { method: "POST", path: "/api/echo", body: "abcd" })).status, 200);
  } finally {
    await limited.stop();
  }
  const bare = await startServer(project.root, { env: { TOLVEK_REQUEST_DATA: "off" } });
  try {
    const answer = await raw(bare.url, { method: "POST", path: "/api/echo?x=1", headers: { "x-trace": "t" }, body: "abc" });
    assert.deepEqual(JSON.parse(answer.text), { method: "POST", url: "http://localhost/api/echo", headers: {}, bytes: [] });
  } finally {
    await bare.stop();
    project.cleanup();
  }
});

describe("pages get the query and their server data", () => {
  let project;
  let server;
  before(async () => {
    project = makeProject(
      {
        "app/layout.tsx": `export default function Layout({ children, searchParams }: any) {
  return <div data-layout-query={JSON.stringify(searchParams)}>{children}</div>;
}
`,
        "app/list/page.tsx": `export default function Page({ searchParams, data }: any) {
  return <main><p id="query">{JSON.stringify(searchParams)}</p><p id="data">{JSON.stringify(data)}</p></main>;
}
`,
        "app/list/server.ts": `import { notFound, redirect } from "tolvek/server";
import { SECRET } from "../../lib/secret";
export async function load({ params, searchParams, request }: any) {
  if (searchParams.go === "login") return redirect("/login");
  if (searchParams.page === "404") return notFound();
  if (searchParams.page === "boom") throw new Error("the database is down");
  return { page: Number(searchParams.page ?? 1), cookie: request.headers.get("cookie"), method: request.method, secret: SECRET };
}
`,
        "lib/secret.ts": 'export const SECRET = "s3cr3t-from-server-only";\n',
      },
      { inRepo: true },
    );
    server = await startServer(project.root);
  });
  after(async () => {
    await server.stop();
    project.cleanup();
  });

  test("searchParams (repeated keys as arrays) reach the page, its layout and the hydration data", async () => {
    const answer = await raw(server.url, { path: "/list?page=2&tag=a&tag=b", headers: { cookie: "theme=dark" } });
    assert.equal(answer.status, 200, answer.text);
    const query = '{"page":"2","tag":["a","b"]}';
    assert.ok(answer.text.includes(`<p id="query">${query.replaceAll('"', "&quot;")}</p>`), answer.text);
    assert.ok(answer.text.includes(`data-layout-query="${query.replaceAll('"', "&quot;")}"`), answer.text);
    assert.ok(answer.text.includes(`<script>globalThis.__TOLVEK_SEARCH_PARAMS__ = ${query};</script>`), answer.text);
    const data = '{"page":2,"cookie":"theme=dark","method":"GET","secret":"s3cr3t-from-server-only"}';
    assert.ok(answer.text.includes(`<script>globalThis.__TOLVEK_PAGE_DATA__ = ${data};</script>`), answer.text);

    // A page renders for any method; one that no Request may carry reaches load as GET.
    const traced = await raw(server.url, { method: "TRACE", path: "/list?page=3" });
    assert.equal(traced.status, 200, traced.text);
    assert.ok(traced.text.includes('"page":3,"cookie":null,"method":"GET"'), traced.text);

    // Regression: a body over 1 MiB that no endpoint reads used to be refused as malformed (400).
    const posted = await raw(server.url, { method: "POST", path: "/list?page=2", body: Buffer.alloc(2 * 1024 * 1024, 97) });
    assert.equal(posted.status, 200, posted.text);

    const bundle = await fetch(`${server.url}/__tolvek/client?path=/list`);
    assert.equal(bundle.status, 200);
    assert.ok(!(await bundle.text()).includes("s3cr3t-from-server-only"), "the secret stays on the server");
  });

  test("load answers with redirect (303), notFound (404) or a thrown error (500 page with the stack)", async () => {
    const redirected = await raw(server.url, { path: "/list?go=login" });
    assert.equal(redirected.status, 303);
    assert.deepEqual(redirected.lines.filter(([name]) => name === "location"), [["location", "/login"]]);

    const missing = await raw(server.url, { path: "/list?page=404" });
    assert.equal(missing.status, 404);
    assert.equal(missing.text, "<!doctype html><html><body><main><h1>Tolvek Error</h1><pre>Route not found</pre></main></body></html>");

    const thrown = await raw(server.url, { path: "/list?page=boom" });
    assert.equal(thrown.status, 500);
    assert.ok(thrown.text.includes("TOL1100: React SSR failed"), thrown.text);
    assert.ok(thrown.text.includes("the database is down"), thrown.text);
    assert.ok(thrown.text.includes("app/list/server.ts:6:"), "the stack points at the line of load");
  });
});

test("a custom SSR renderer gets the project root, app folder, route file, path and parameters only, whatever the request carries", async () => {
  const project = makeProject(
    {
      "app/page.tsx": "export default function Page() { return <main />; }\n",
      "fake-renderer.mjs": 'process.stdout.write(JSON.stringify({ ok: true, html: JSON.stringify(process.argv.slice(2)) }));\n',
    },
    { inRepo: true },
  );
  const server = await startServer(project.root, { env: { TOLVEK_SSR_RENDERER: `${project.root}/fake-renderer.mjs` } });
  try {
    const answer = await raw(server.url, { method: "POST", path: "/?page=2", headers: { cookie: "a=1" }, body: "x=1" });
    assert.equal(answer.status, 200, answer.text);
    const args = JSON.stringify([project.root, `${project.root}/app`, `${project.root}/app/page.tsx`, "/", "{}"]);
    assert.ok(answer.text.includes(`<body>${args}<script>`), answer.text);
  } finally {
    await server.stop();
    project.cleanup();
  }
});
