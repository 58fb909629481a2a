#!/usr/bin/env node
// Generates a synthetic application for benchmarks: 5,000 route folders in sections of 100,
// each page importing two shared components and a local module; an API route in every 5th
// folder, a layout in every 10th, every 20th page one level down in [id]/; a root layout and a
// Tailwind style sheet. Usage: node bench/gen-app.mjs <output-dir> [route-count]
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const out = process.argv[2];
const count = Number(process.argv[3] ?? 5000);
if (!out || !Number.isInteger(count) || count < 1) {
  console.error("usage: node bench/gen-app.mjs <output-dir> [route-count]");
  process.exit(2);
}

rmSync(out, { recursive: true, force: true });
const app = join(out, "app");
const components = join(out, "components");
mkdirSync(app, { recursive: true });
mkdirSync(components, { recursive: true });

const sharedCount = 50;
for (let i = 0; i < sharedCount; i++) {
  writeFileSync(
    join(components, `Shared${i}.tsx`),
    `export function Shared${i}({ label }: { label: string }) {\n  return <span className="shared-${i}">{label}</span>;\n}\n`,
  );
}

writeFileSync(
  join(app, "layout.tsx"),
  `import "./globals.css";\n\nexport default function RootLayout({ children }: { children: React.ReactNode }) {\n  return (\n    <html lang="en">\n      <body>{children}</body>\n    </html>\n  );\n}\n`,
);
writeFileSync(join(app, "globals.css"), `@import "tailwindcss";\n`);
writeFileSync(join(app, "page.tsx"), `export default function Home() {\n  return <main>Home</main>;\n}\n`);
writeFileSync(join(out, "package.json"), JSON.stringify({ name: "bench-app", private: true, type: "module" }, null, 2));

for (let i = 0; i < count; i++) {
  const section = `section-${String(Math.floor(i / 100)).padStart(3, "0")}`;
  const folder = join(app, section, `route-${String(i).padStart(5, "0")}`);
  const pageDir = i % 20 === 19 ? join(folder, "[id]") : folder;
  mkdirSync(pageDir, { recursive: true });
  const a = i % sharedCount;
  const b = (i * 7 + 3) % sharedCount;
  const up = pageDir === folder ? "../../.." : "../../../..";
  writeFileSync(join(pageDir, "local.ts"), `export const title = "Route ${i}";\n`);
  writeFileSync(
    join(pageDir, "page.tsx"),
    `import { Shared${a} } from "${up}/components/Shared${a}";\n` +
      `import { Shared${b} } from "${up}/components/Shared${b}";\n` +
      `import { title } from "./local";\n\n` +
      `export default function Page() {\n  return (\n    <main className="p-4">\n      <h1>{title}</h1>\n      <Shared${a} label="a" />\n      <Shared${b} label="b" />\n    </main>\n  );\n}\n`,
  );
  if (i % 5 === 4) {
    writeFileSync(join(folder, "route.ts"), `export function GET() {\n  return { route: ${i} };\n}\n`);
  }
  if (i % 10 === 9) {
    writeFileSync(
      join(folder, "layout.tsx"),
      `export default function Layout({ children }: { children: React.ReactNode }) {\n  return <div className="layout-${i}">{children}</div>;\n}\n`,
    );
  }
}
console.log(`generated ${count} route folders in ${out}`);
