// The request a renderer answers: the standard Request the server received, its query, and the
// route parameters.
import { readFileSync } from "node:fs";
import { RendererError } from "./errors.mjs";
import { searchParamsObject } from "./page-tree.mjs";

/// Returns the standard Request the server is answering. The server writes it to the private
/// file named by TOLVEK_REQUEST_FILE: one line of JSON ({ method, target, headers }, the target
/// and header texts holding one character per byte, as Headers does) and then the body bytes.
/// The URL is "http://", the host header (localhost when it is missing or not a plain host) and
/// the target's path and query; when the file's line names an "origin" (what a trusted proxy
/// said the client used), that origin replaces "http://" and the host. Without that file (the request data switched off) it is the
/// `method` on http://localhost with the request path, no headers and no body. A page renders
/// for any method, so with `forPage` a method no Request may carry (CONNECT, TRACE, TRACK) is
/// given to the page as GET instead of failing it.
/// Inside a warm worker the request of the job being run comes with the job instead of in a
/// file: the same bytes.
export function readRequest(method, requestPath, { forPage = false } = {}) {
  const read = requestData();
  if (read === null) return new Request(localUrl("localhost", requestPath), { method });
  const { bytes, lineEnd, head } = read;
  const headers = new Headers();
  for (const [name, value] of head.headers) {
    try {
      headers.append(name, value);
    } catch {
      // A field Headers refuses (a name that is not a token) is left out, as a browser would.
    }
  }
  const url = urlOf(head, headers.get("host"));
  const body = bytes.subarray(lineEnd + 1);
  const requestMethod = forPage && /^(CONNECT|TRACE|TRACK)$/i.test(head.method) ? "GET" : head.method;
  const hasBody = body.length > 0 && !/^(GET|HEAD)$/i.test(requestMethod);
  return new Request(url, { method: requestMethod, headers, body: hasBody ? body : undefined });
}

/// The URL `readRequest` would give its Request, without building the Request: what a page
/// needs of the request when its code never looks at the rest.
export function readRequestUrl(requestPath) {
  const read = requestData();
  if (read === null) return new URL(localUrl("localhost", requestPath)).href;
  // The host as Headers would give it: the values of every "host" field, joined.
  const hosts = read.head.headers.filter(([name]) => typeof name === "string" && name.toLowerCase() === "host");
  const host = hosts.length === 0 ? null : hosts.map(([, value]) => String(value).trim()).join(", ");
  return new URL(urlOf(read.head, host)).href;
}

// The request's bytes, where its line ends and the parsed line, or null when there is no request
// (the request data switched off).
function requestData() {
  const file = process.env.TOLVEK_REQUEST_FILE;
  if (jobRequest === null && !file) return null;
  const bytes = jobRequest ?? readFileSync(file);
  const lineEnd = bytes.indexOf(10);
  if (lineEnd === -1) {
    throw new RendererError(jobRequest !== null ? "The job's request has no header line." : `The request file ${file} has no header line.`);
  }
  return { bytes, lineEnd, head: JSON.parse(bytes.subarray(0, lineEnd).toString("utf8")) };
}

function urlOf(head, host) {
  return localUrl(host !== null && HOST.test(host) ? host : "localhost", targetPathAndQuery(head.target), forwardedOrigin(head.origin));
}

let jobRequest = null;

/// Makes `bytes` (a Buffer in the request file's form) the request that `readRequest` reads, in
/// place of any request file, until it is called again with null: how a warm worker hands a
/// job's request to the renderer it runs.
export function setJobRequest(bytes) {
  jobRequest = bytes;
}

/// The query of `request`'s URL as an object: each key once, its value a string, or an array
/// of strings (in order) when the key is repeated.
export function searchParamsOf(request) {
  return searchParamsObject(new URL(request.url).searchParams);
}

// Joined as text, not resolved as a relative URL: a path such as "//host/x" must stay a path on
// this origin instead of naming another host. Bytes outside printable ASCII are percent-encoded
// as they are, so a target that is not UTF-8 reaches the URL parser unchanged (and its
// searchParams decode it lossily, as any Request would).
function localUrl(host, target, forwarded = null) {
  const encoded = target.replace(/[^\x21-\x7e]/g, (char) => {
    const code = char.charCodeAt(0);
    return code > 0xff ? encodeURIComponent(char) : `%${code.toString(16).toUpperCase().padStart(2, "0")}`;
  });
  const origin = forwarded ?? `http://${host}`;
  return `${origin}${encoded.startsWith("/") ? "" : "/"}${encoded}`;
}

const HOST = /^[A-Za-z0-9.\-]+(:\d+)?$|^\[[0-9A-Fa-f:.]+\](:\d+)?$/;

// The origin the server read from a trusted proxy's forwarding headers ("https://example.com"),
// when the request file names one; null otherwise.
function forwardedOrigin(origin) {
  if (typeof origin !== "string") return null;
  const match = /^(https?):\/\/(.*)$/.exec(origin);
  return match !== null && HOST.test(match[2]) ? origin : null;
}

// The path and query of a request target: an absolute-form target ("http://host/x?y") gives
// those of its URL.
function targetPathAndQuery(target) {
  const absolute = /^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?]*/.exec(target);
  return absolute === null ? target : target.slice(absolute[0].length);
}

/// Parses the route parameter argument: a JSON object whose values are strings.
export function parseParams(text) {
  let params;
  try {
    params = JSON.parse(text);
  } catch (error) {
    throw new RendererError(`The route parameters are not valid JSON: ${error.message}`);
  }
  if (typeof params !== "object" || params === null || Array.isArray(params)) {
    throw new RendererError("The route parameters must be a JSON object.");
  }
  return params;
}
