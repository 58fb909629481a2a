// Runs one server action and prints the action record.
//
//   node action-renderer.mjs <project root> <action module> <action name> <request body> <page path>
//                            [<multipart content type> <multipart body file>]
//
// Standard output: {"ok":true,"status":...,"headers":{...},"body":"..."} or
// {"ok":false,"code":...,"message":...,"stack":...}. The action is the module's export named
// <action name>; it is called with the parsed body and `{ path }` (the page's path):
// - a JSON text is parsed; a URL-encoded form ("a=1&b=2", what a plain <form method="post">
//   sends) becomes an object of its fields (a repeated field becomes an array); an empty body
//   is an empty object; any other text is passed as it is.
// - a multipart/form-data body (an upload the action accepted) is read from the file the server
//   wrote it to and becomes an object of its fields as a form does, a file field being a `File`.
// - a returned Response gives the answer's status, headers and body; `undefined` gives 200
//   with an empty body; any other value is sent as JSON. `noRefresh(value)` answers as `value`
//   with the header "x-tolvek-no-refresh: 1", which tells the browser's callAction not to
//   refresh the page's data.
// The server never looks at the exit status: every outcome is in the record.
import { createReadStream } from "node:fs";
import { Readable } from "node:stream";
import { RendererError } from "./errors.mjs";
import { isResponse, responseAnswer, responseRecord, runRenderer } from "./protocol.mjs";
import { loadServerModule } from "./server-modules.mjs";

runRenderer({
  name: "action",
  kind: "action",
  commandLine: [
    ["root", "project root"],
    ["module", "action module"],
    ["name", "action name"],
    ["body", "request body"],
    ["pagePath", "page path"],
  ],
  optionalCommandLine: [
    ["uploadType", "multipart content type"],
    ["uploadFile", "multipart body file"],
  ],
  failureCode: "TOL1500",
  async render({ root, module: moduleFile, name, body: bodyText, pagePath, uploadType, uploadFile }, { stream }) {
    const { file, module } = await loadServerModule(root, moduleFile);
    const action = Object.hasOwn(module, name) ? module[name] : undefined;
    if (typeof action !== "function") throw missingAction(name, file, module);
    const body = uploadFile === undefined ? parseBody(bodyText) : await readUpload(uploadType, uploadFile);
    const returned = await action(body, { path: pagePath });
    const refresh = !(returned !== null && typeof returned === "object" && returned[NO_REFRESH] === true);
    const result = refresh ? returned : returned.value;
    if (refresh && isResponse(result)) return responseAnswer(result, stream);
    const record = isResponse(result)
      ? await responseRecord(result)
      : result === undefined
        ? { status: 200, headers: {}, body: "" }
        : jsonRecord(result, name, file);
    if (!refresh) record.headers = { ...record.headers, "x-tolvek-no-refresh": "1" };
    return record;
  },
});

// The mark of `noRefresh(value)` from tolvek/server.
const NO_REFRESH = Symbol.for("tolvek.noRefresh");

/// The body as the action receives it: see the header of this file.
function parseBody(text) {
  if (text.trim() === "") return {};
  try {
    return JSON.parse(text);
  } catch {
    // Not JSON: a form, or text of its own.
  }
  if (!/^[^=&\s]+=[^&\s]*(&[^=&\s]+=[^&\s]*)*$/.test(text)) return text;
  return fieldsOf(new URLSearchParams(text));
}

/// The fields of a multipart body held in `file`, its values texts and `File`s.
async function readUpload(contentType, file) {
  const body = Readable.toWeb(createReadStream(file));
  const form = await new Response(body, { headers: { "content-type": contentType } }).formData();
  return fieldsOf(form);
}

/// Name and value pairs as an object; a repeated name becomes an array of its values.
function fieldsOf(entries) {
  const fields = {};
  for (const [key, value] of entries) {
    if (!Object.hasOwn(fields, key)) fields[key] = value;
    else if (Array.isArray(fields[key])) fields[key].push(value);
    else fields[key] = [fields[key], value];
  }
  return fields;
}

function missingAction(name, file, module) {
  const actions = Object.keys(module)
    .filter((key) => typeof module[key] === "function")
    .sort();
  const known = actions.length === 0 ? "it exports no functions" : `its functions are ${actions.join(", ")}`;
  return new RendererError(
    `${file} has no exported action named "${name}" (${known}); export \`async function ${name}(body) { ... }\` or call one of those.`,
    { code: "TOL1503" },
  );
}

function jsonRecord(value, name, file) {
  const body = JSON.stringify(value);
  if (body === undefined) {
    throw new RendererError(
      `The action ${name} of ${file} returned a ${typeof value}; return a Response, a value that can be sent as JSON, or nothing.`,
    );
  }
  return { status: 200, headers: { "content-type": "application/json" }, body };
}
