// Prints the client runtime of a project in development: the prelude that its hydration
// bundles import when they carry React Fast Refresh (React's browser build with the refresh
// runtime installed before react-dom), served at "/__tolvek/client-runtime".
//
//   node client-runtime-renderer.mjs <project root>
//
// Standard output: {"ok":true,"script":"..."} or {"ok":false,"code":...,"message":...,"stack":...}.
// Environment: NODE_ENV (default "development") chooses React's build; TOLVEK_FAST_REFRESH=0
// leaves the refresh runtime out.
import { buildClientRuntime } from "./client-bundle.mjs";
import { EncodedFields, runRenderer } from "./protocol.mjs";

runRenderer({
  name: "client runtime",
  kind: "clientRuntime",
  commandLine: [["root", "project root"]],
  failureCode: "TOL1300",
  async render({ root }) {
    return new EncodedFields('"script":', await buildClientRuntime(root));
  },
});
