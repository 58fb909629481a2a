// Renders one page of the application on the server with React and prints the SSR record.
//
//   node ssr-renderer.mjs <project root> <app directory> <route file> <page path> <params JSON>
//
// Standard output: {"ok":true,"html":"..."} or {"ok":false,"code":...,"message":...,"stack":...}.
// The html is a whole document, starting with <!DOCTYPE html>, when the tree renders <html>
// (normally the root layout), and otherwise the fragment the server places inside <body>.
import { describeError, loadServerModules, loadServerReact, log, openPage, PAGE_ARGUMENTS, runRenderer } from "./shared.mjs";

const DOCTYPE = "<!DOCTYPE html>";

runRenderer({
  name: "ssr",
  argumentNames: PAGE_ARGUMENTS,
  failureCode: "TOL1100",
  async render(args, { afterRecord }) {
    const { project, params, files, packages, cacheDir } = openPage(args);
    // React first: it must be registered before the application's modules require it.
    const react = await loadServerReact(project, packages, { cacheDir });
    // The page tree comes with the application's modules: page-tree.mjs, bundled with them.
    const { entries, pageTree } = await loadServerModules(project, files, {
      cacheDir,
      sharedModules: react.modules,
      withPageTree: true,
    });
    const tree = pageTree.pageTree(react.React.createElement, entries, params);
    const html = await renderToHtml(react.ReactDOMStatic, tree);
    if (react.saveCodeCache !== null) afterRecord(react.saveCodeCache);
    return { html: markWholeDocument(html, pageTree.DOCUMENT_MARKER) };
  },
});

// Renders the whole tree, waiting for every Suspense boundary. An error outside any boundary
// rejects (the page fails); errors inside one leave that boundary to the browser, as React
// intends, and are logged.
async function renderToHtml(ReactDOMStatic, tree) {
  const recovered = [];
  const { prelude } = await ReactDOMStatic.prerenderToNodeStream(tree, {
    onError(error) {
      recovered.push(error);
    },
  });
  const chunks = [];
  for await (const chunk of prelude) chunks.push(typeof chunk === "string" ? Buffer.from(chunk) : chunk);
  for (const error of recovered) {
    log("ssr", `an error inside a Suspense boundary left it to the browser: ${describeError(error)}`);
  }
  return Buffer.concat(chunks).toString("utf8");
}

// A whole document starts with the doctype (browsers render in standards mode) followed by the
// marker comment that tells the hydration bundle to hydrate the document itself.
function markWholeDocument(html, markerText) {
  const marker = `<!--${markerText}-->`;
  if (html.startsWith(DOCTYPE)) return `${DOCTYPE}${marker}${html.slice(DOCTYPE.length)}`;
  if (/^<html[\s>]/i.test(html)) return `${DOCTYPE}${marker}${html}`;
  return html;
}
