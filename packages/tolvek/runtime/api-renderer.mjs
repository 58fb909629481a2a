// Runs one API route handler and prints the API record.
//
//   node api-renderer.mjs <project root> <route file> <request method> <request path> <params JSON>
//
// Standard output: {"ok":true,"status":200,"headers":{...},"body":"..."} or
// {"ok":false,"code":...,"message":...,"stack":...}. The handler is the route module's export
// named after the method; it is called with a standard Request and { params }. The Request is the
// one the server received (full URL, headers, body), read from the file named by
// TOLVEK_REQUEST_FILE; without that file, the method and the path on http://localhost alone.
// A module that exports no HEAD answers HEAD with its GET handler (the server sends no body for
// HEAD); one that exports no OPTIONS answers OPTIONS with 204 and the methods it answers in
// `allow`. TOLVEK_API_IMPLICIT_METHODS=0 answers both with 405 instead, as any missing method.
// In a warm worker whose job may stream, a Response whose body is still being produced (server-
// sent events, a long export) is sent as it comes instead (protocol.mjs, `responseAnswer`).
import { RendererError } from "./errors.mjs";
import { isResponse, responseAnswer, runRenderer } from "./protocol.mjs";
import { readRequest } from "./request.mjs";
import { loadServerModule } from "./server-modules.mjs";

const METHODS = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"];

runRenderer({
  name: "api",
  kind: "api",
  commandLine: [
    ["root", "project root"],
    ["routeFile", "route file"],
    ["method", "request method"],
    ["path", "request path"],
    ["params", "route parameters as JSON"],
  ],
  failureCode: "TOL1200",
  async render({ root, routeFile, method, path: requestPath, params }, { stream }) {
    const { file, module } = await loadServerModule(root, routeFile);
    const exported = (name) => Object.hasOwn(module, name) && typeof module[name] === "function";
    const implicit = process.env.TOLVEK_API_IMPLICIT_METHODS !== "0";
    if (implicit && method === "OPTIONS" && !exported("OPTIONS")) {
      return { status: 204, headers: { allow: answeredMethods(exported).join(", ") }, body: "" };
    }
    const handlerName = implicit && method === "HEAD" && !exported("HEAD") && exported("GET") ? "GET" : method;
    const handler = exported(handlerName) ? module[handlerName] : undefined;
    if (typeof handler !== "function") {
      return { status: 405, headers: { allow: METHODS.filter(exported).join(", ") }, body: "" };
    }
    const request = readRequest(method, requestPath);
    const result = await handler(request, { params });
    return isResponse(result) ? responseAnswer(result, stream) : jsonRecord(result, method, file);
  },
});

// The methods a module answers: those it exports, HEAD when it exports GET, and OPTIONS.
function answeredMethods(exported) {
  return METHODS.filter((name) => exported(name) || name === "OPTIONS" || (name === "HEAD" && exported("GET")));
}

function jsonRecord(value, method, file) {
  const body = JSON.stringify(value);
  if (body === undefined) {
    throw new RendererError(
      `The ${method} handler of ${file} returned ${value === undefined ? "nothing" : `a ${typeof value}`}; ` +
        "return a Response or a value that can be sent as JSON.",
    );
  }
  return { status: 200, headers: { "content-type": "application/json" }, body };
}
