// Headless Chromium for the browser tests: Debian's chromium driven by playwright-core, and pages
// that collect their console problems and the requests they make.
import { join } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { repoRoot } from "./helpers.mjs";
import { copyApp, removeApp, startServer } from "./server-helpers.mjs";

const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

/// Launches the system's Chromium ($CHROMIUM, else /usr/bin/chromium).
export function launchBrowser() {
  return chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", args: chromiumFlags });
}

/// Opens `url` in a new page of `browser` and waits for its module script. Returns { page,
/// problems, requests }: the console errors and warnings and page errors seen so far (so each
/// test can assert there were none), and the URLs of every request the page made, WebSockets
/// included.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  const problems = [];
  const requests = [];
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") problems.push(message.text());
  });
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("request", (request) => requests.push(request.url()));
  page.on("websocket", (socket) => requests.push(socket.url()));
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector("script[type=module]") !== null);
  return { page, problems, requests };
}

/// Registers the test file's hooks: before its tests, a copy of the example app (prepared by
/// `prepare(app)`, for example built), `tolvek <command>` serving it and Chromium; after them,
/// all three go away. Returns the session: `app` (the copy's root), `server` ({ url, ... }) and
/// `open(path)`, which is `openPage` on the server's URL.
export function exampleAppSession({ command = "dev", prepare = () => {}, env = {} } = {}) {
  const session = {
    app: null,
    server: null,
    browser: null,
    open: (path) => openPage(session.browser, session.server.url + path),
  };
  before(async () => {
    session.app = copyApp(join(repoRoot, "examples/demo"));
    await prepare(session.app);
    session.server = await startServer(session.app, { command, env });
    session.browser = await launchBrowser();
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.stop();
    if (session.app) removeApp(session.app);
  });
  return session;
}
