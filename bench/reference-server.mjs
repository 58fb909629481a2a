#!/usr/bin/env node
// The throughput reference: a minimal node:http server rendering the demo's /blog/[slug] tree
// (root layout around the blog page) with react-dom/server and the style sheet `css-file`
// holds. Run it with NODE_ENV=production. Usage: node bench/reference-server.mjs <app-root> <css-file> <port>
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { join } from "node:path";

const [root, cssFile, port] = process.argv.slice(2);
const require = createRequire(join(root, "package.json"));
const esbuild = require("esbuild");
const entry = `export { default as Layout } from "./app/layout.tsx"; export { default as Page } from "./app/blog/[slug]/page.tsx";`;
const built = esbuild.buildSync({
  stdin: { contents: entry, resolveDir: root, loader: "ts" }, bundle: true, write: false, format: "cjs",
  platform: "node", jsx: "automatic", packages: "external", define: { "process.env.NODE_ENV": '"production"' },
  // CSS Modules give their class names; the rules arrive with `css-file`, as tolvek served them.
  loader: { ".module.css": "local-css" }, outdir: join(root, "reference-out"),
});
const script = built.outputFiles.find((file) => file.path.endsWith(".js"));
const module = { exports: {} };
new Function("module", "exports", "require", script.text)(module, module.exports, require);
const { Layout, Page } = module.exports;
const { createElement } = require("react");
const { renderToString } = require("react-dom/server");
const style = `<style>${readFileSync(cssFile, "utf8")}</style>`;

createServer((request, response) => {
  const slug = decodeURIComponent(request.url.split("?")[0].split("/")[2] ?? "");
  const params = { slug };
  const html = renderToString(createElement(Layout, { params }, createElement(Page, { params })));
  response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  response.end(`<!DOCTYPE html>${html.replace("</head>", `${style}</head>`)}`);
}).listen(Number(port), "127.0.0.1", () => console.log("listening"));
