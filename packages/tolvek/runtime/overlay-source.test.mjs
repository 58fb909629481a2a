import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { describe, test } from "node:test";
import { inlineSourceMap, isApplicationSource, originalPosition, stackPlaces } from "./overlay-source.mjs";

const esbuild = createRequire(import.meta.url)("esbuild");

describe("overlay-source", () => {
  test("maps a place in a bundle back to the original file through its inline source map", async () => {
    const source = [
      'import { helper } from "./helper";',
      "export function Effect(): number {",
      "  const value: number = helper();",
      '  throw new Error("from the effect " + value);',
      "}",
    ].join("\n");
    const result = await esbuild.build({
      stdin: { contents: source, loader: "ts", sourcefile: "app/boom/page.tsx", resolveDir: "/virtual" },
      bundle: true,
      write: false,
      format: "esm",
      sourcemap: "inline",
      outfile: "/virtual/__bundle__.js",
      plugins: [
        {
          name: "helper",
          setup(build) {
            build.onResolve({ filter: /helper/ }, () => ({ path: "helper", namespace: "virtual" }));
            build.onLoad({ filter: /.*/, namespace: "virtual" }, () => ({ contents: "export const helper = () => 41 + 1;\n", loader: "ts" }));
          },
        },
      ],
    });
    const bundle = result.outputFiles[0].text;
    const map = inlineSourceMap(bundle);
    assert.ok(map, "the bundle carries its map");
    const lines = bundle.split("\n");
    const line = lines.findIndex((text) => text.includes("throw new Error")) + 1;
    const column = lines[line - 1].indexOf("throw") + 1;
    assert.deepEqual(originalPosition(map, line, column), { source: "app/boom/page.tsx", line: 4, column: 3 });
    // A column before any mapping of the line, and a line past the end, map to nothing.
    assert.equal(originalPosition(map, lines.length + 5, 1), null);
    assert.equal(inlineSourceMap("console.log(1)\n"), null);
    assert.equal(inlineSourceMap("//# sourceMappingURL=data:application/json;base64,@@@"), null);
  });

  test("reads the places of Chrome's and Firefox's stacks and keeps the application's own sources", () => {
    const chrome = [
      "Error: from the effect",
      "    at Effect (http://127.0.0.1:3000/__tolvek/client?path=%2Fboom:23996:11)",
      "    at http://127.0.0.1:3000/__tolvek/client?path=%2Fboom:1:2",
    ].join("\n");
    assert.deepEqual(stackPlaces(chrome), [
      { url: "http://127.0.0.1:3000/__tolvek/client?path=%2Fboom", line: 23996, column: 11 },
      { url: "http://127.0.0.1:3000/__tolvek/client?path=%2Fboom", line: 1, column: 2 },
    ]);
    assert.deepEqual(stackPlaces("Effect@http://localhost:3000/__tolvek/client?path=%2F:12:5\n"), [
      { url: "http://localhost:3000/__tolvek/client?path=%2F", line: 12, column: 5 },
    ]);
    const rows = [
      ["app/boom/page.tsx", true],
      ["components/Counter.tsx", true],
      ["node_modules/react-dom/cjs/react-dom-client.development.js", false],
      ["../packages/tolvek/runtime/hydrate.mjs", false],
      ["tolvek-shared:react", false],
      ["/abs/file.ts", false],
    ];
    for (const [source, expected] of rows) assert.equal(isApplicationSource(source), expected, source);
  });
});
