// `<Form>` of tolvek/client in Chromium: with JavaScript it calls the action without a reload,
// shows its pending state, hands over the result or the ActionError and refreshes the page's
// data through the client router; without JavaScript it posts and comes back to a fresh page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { makeProject } from "./helpers.mjs";
import { launchBrowser } from "./browser-helpers.mjs";
import { startServer } from "./server-helpers.mjs";

const FILES = {
  "app/notes/server.ts": `import { readFileSync } from "node:fs";
export function load() {
  let notes: string[] = [];
  try { notes = JSON.parse(readFileSync("notes.json", "utf8")); } catch {}
  return { notes };
}
`,
  "app/notes/action.ts": `import { readFileSync, writeFileSync } from "node:fs";
import { noRefresh } from "tolvek/server";
function add(title: string) {
  let notes: string[] = [];
  try { notes = JSON.parse(readFileSync("notes.json", "utf8")); } catch {}
  notes.push(title);
  writeFileSync("notes.json", JSON.stringify(notes));
  return notes.length;
}
export function createNote(form: { title?: string }) {
  if (!form.title) return Response.json({ error: "A title is required." }, { status: 400 });
  return { count: add(form.title) };
}
export function quietNote(form: { title?: string }) {
  return noRefresh({ count: add(form.title ?? "quiet") });
}
export const multipart = ["attach"];
export async function attach(form: { note?: string; file?: File }) {
  const text = form.file ? await form.file.text() : "";
  add(\`\${form.note} \${form.file?.name} \${text}\`);
  return { name: form.file?.name, size: form.file?.size, text };
}
`,
  "app/notes/page.tsx": `import { useState } from "react";
import { Form } from "tolvek/client";
export default function Notes({ data }: { data: { notes: string[] } }) {
  const [last, setLast] = useState("none");
  return (
    <main>
      <h1>Notes ({data.notes.length})</h1>
      <Form action="createNote" id="create" onResult={(result) => setLast(JSON.stringify(result))}
            onError={(error) => setLast([error.status, error.message, JSON.stringify(error.data)].join("|"))}>
        {({ pending }) => (<><input name="title" /><button type="submit">{pending ? "Saving" : "Add"}</button></>)}
      </Form>
      <Form action="quietNote" id="quiet" onResult={(result) => setLast(JSON.stringify(result))}>
        <button type="submit">Quiet</button>
      </Form>
      <Form action="attach" id="attach" encType="multipart/form-data" onResult={(result) => setLast(JSON.stringify(result))}>
        <input name="note" /><input type="file" name="file" /><button type="submit">Attach</button>
      </Form>
      <p id="last">{last}</p>
      <ul id="list">{data.notes.map((note, index) => <li key={index}>{note}</li>)}</ul>
    </main>
  );
}
`,
};

let project;
let server;
let browser;
before(async () => {
  project = makeProject(FILES, { inRepo: true });
  server = await startServer(project.root);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  project?.cleanup();
});

test("with JavaScript a Form calls its action without reloading, pending while it runs, then refreshes", async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.goto(`${server.url}/notes`);
  await page.waitForFunction(() => Object.keys(document.querySelector("#create")).some((key) => key.startsWith("__react")));
  // A stand-in client router whose refresh takes a while, so the pending state can be seen.
  await page.evaluate(() => {
    window.__notReloaded = true;
    window.__refreshes = 0;
    window.__TOLVEK_ROUTER__ = {
      refresh: () => new Promise((resolve) => setTimeout(() => resolve((window.__refreshes += 1)), 400)),
    };
  });
  await page.locator("#create input[name=title]").fill("first");
  await page.locator("#create button").click();
  // Pending: the button says so, the fields are disabled and the form is marked busy, at once.
  await page.waitForFunction(() => {
    const button = document.querySelector("#create button");
    return button.textContent === "Saving" && button.matches(":disabled") && document.querySelector("#create").ariaBusy === "true";
  });
  await page.waitForFunction(() => document.querySelector("#last").textContent !== "none");
  assert.equal(await page.locator("#last").textContent(), '{"count":1}');
  assert.deepEqual(await page.evaluate(() => [window.__refreshes, window.__notReloaded]), [1, true]);
  assert.equal(await page.locator("#create button").textContent(), "Add");

  // A refusal reaches onError as an ActionError with the JSON's text and data; no refresh.
  await page.locator("#create input[name=title]").fill("");
  await page.locator("#create button").click();
  await page.waitForFunction(() => document.querySelector("#last").textContent.startsWith("400"));
  assert.equal(await page.locator("#last").textContent(), '400|A title is required.|{"error":"A title is required."}');
  // An action answering with noRefresh(value) gives the value and leaves the page's data alone.
  await page.locator("#quiet button").click();
  await page.waitForFunction(() => document.querySelector("#last").textContent === '{"count":2}');
  assert.deepEqual(await page.evaluate(() => [window.__refreshes, window.__notReloaded]), [1, true]);
  assert.deepEqual(problems, []);
  await page.close();
});

test("without JavaScript a Form posts, gets 303 and shows the page with fresh data", async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(`${server.url}/notes`);
  const before = await page.locator("h1").textContent();
  const count = Number(/\((\d+)\)/.exec(before)[1]);
  await page.locator("#create input[name=title]").fill("posted");
  const [response] = await Promise.all([page.waitForNavigation(), page.locator("#create button").click()]);
  assert.equal(new URL(response.url()).pathname, "/notes");
  const post = response.request().redirectedFrom();
  assert.equal(post?.method(), "POST");
  assert.equal((await post.response()).status(), 303);
  assert.equal(await page.locator("h1").textContent(), `Notes (${count + 1})`);
  await context.close();
});

test("with the page's own router the page shows fresh load() data after an action, without a reload", async () => {
  const page = await browser.newPage();
  await page.goto(`${server.url}/notes`);
  await page.waitForFunction(() => globalThis.__TOLVEK_ROUTER__ !== undefined);
  await page.evaluate(() => (window.__notReloaded = true));
  const count = Number(/\((\d+)\)/.exec(await page.locator("h1").textContent())[1]);
  await page.locator("#create input[name=title]").fill("fresh");
  await page.locator("#create button").click();
  await page.waitForFunction((expected) => document.querySelector("h1").textContent === expected, `Notes (${count + 1})`);
  assert.equal(await page.evaluate(() => window.__notReloaded), true);
  await page.close();
});

// A file chosen in a Form reaches the action as a File: sent through callAction with JavaScript,
// as a plain multipart post without it.
for (const javaScriptEnabled of [true, false]) {
  test(`a Form uploads a file to an action that takes multipart bodies (JavaScript ${javaScriptEnabled ? "on" : "off"})`, async () => {
    const context = await browser.newContext({ javaScriptEnabled });
    const page = await context.newPage();
    await page.goto(`${server.url}/notes`);
    if (javaScriptEnabled) await page.waitForFunction(() => globalThis.__TOLVEK_ROUTER__ !== undefined);
    const label = javaScriptEnabled ? "scripted" : "plain";
    await page.locator("#attach input[name=note]").fill(label);
    await page.locator("#attach input[name=file]").setInputFiles({ name: `${label}.txt`, mimeType: "text/plain", buffer: Buffer.from(`hello ${label}`) });
    if (javaScriptEnabled) {
      await page.locator("#attach button").click();
      await page.waitForFunction(() => document.querySelector("#last").textContent !== "none");
      assert.equal(await page.locator("#last").textContent(), JSON.stringify({ name: "scripted.txt", size: 14, text: "hello scripted" }));
    } else {
      await Promise.all([page.waitForNavigation(), page.locator("#attach button").click()]);
    }
    await page.waitForFunction((expected) => [...document.querySelectorAll("#list li")].some((item) => item.textContent === expected), `${label} ${label}.txt hello ${label}`);
    await context.close();
  });
}
