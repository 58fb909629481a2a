// The app of the navigation tests: the pages a router has to handle, each kept small.
// Three pages (one with `load`, one with a parameter), a page whose `load` redirects, one whose
// `load` throws, one styled by a CSS Module, under a root layout with a counter and the links; a page in another route
// group with its own root layout. Pages one and two both use a component module and read a
// context that the root layout provides from a module of its own.
import { createHash } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";

/// The file where the page "/two" of the project at `root` counts its `load` calls.
export function loadsFile(root) {
  return join(tmpdir(), "tolvek-navigation-loads-" + createHash("sha256").update(root).digest("hex").slice(0, 16));
}

export const navigationApp = {
  "package.json": JSON.stringify({ name: "navigation-app", private: true, type: "module" }),
  // Chromium asks for it; a 404 would show in the console.
  "public/favicon.ico": "",
  "app/layout.tsx": `
    import { useState } from "react";
    import { Link, usePathname } from "tolvek/client";
    import { Theme } from "../lib/theme";
    export default function Root({ children }) {
      const [count, setCount] = useState(0);
      return (
        <html lang="en">
          <body>
            <nav>
              <button id="layout-counter" onClick={() => setCount((n) => n + 1)}>layout {count}</button>
              <span id="pathname">{usePathname()}</span>
              <Link id="to-one" href="/">One</Link>
              <Link id="to-two" href="/two">Two</Link>
              <Link id="to-three" href="/three/7">Three</Link>
              <Link id="to-redirect" href="/redirect">Redirect</Link>
              <Link id="to-missing" href="/missing">Missing</Link>
              <Link id="to-throws" href="/throws">Throws</Link>
            </nav>
            <Theme.Provider value="from the layout"><main>{children}</main></Theme.Provider>
          </body>
        </html>
      );
    }
  `,
  // Counts its evaluations and keeps every component type it made, per document.
  "components/badge.tsx": `
    globalThis.__badgeEvaluations = (globalThis.__badgeEvaluations ?? 0) + 1;
    export function Badge({ label }) {
      return <span id="badge">{label}</span>;
    }
    (globalThis.__badgeTypes ??= new Set()).add(Badge);
  `,
  "lib/theme.ts": `
    import { createContext } from "react";
    export const Theme = createContext("no provider");
  `,
  "app/page.tsx": `
    import { Link } from "tolvek/client";
    import { Badge } from "../components/badge";
    export default function One() {
      return (
        <section>
          <title>One</title>
          <h1>One</h1>
          <Badge label="one" />
          <div style={{ height: "3000px" }}>tall</div>
          <Link id="bottom-to-two" href="/two">Two from the bottom</Link>
        </section>
      );
    }
  `,
  "app/two/page.tsx": `
    import { useContext, useState } from "react";
    import { Badge } from "../../components/badge";
    import { Theme } from "../../lib/theme";
    export default function Two({ data }) {
      const [count, setCount] = useState(0);
      return (
        <section>
          <title>Two</title>
          <h1>Two</h1>
          <Badge label="two" />
          <p id="theme">{useContext(Theme)}</p>
          <p id="loads">{data.loads}</p>
          <button id="page-counter" onClick={() => setCount((n) => n + 1)}>page {count}</button>
        </section>
      );
    }
  `,
  // Counted in a file named after the project (`loadsFile`): the server's workers are separate
  // processes, and a job goes to whichever is free.
  "app/two/server.ts": `
    import { createHash } from "node:crypto";
    import { appendFileSync, readFileSync } from "node:fs";
    import { tmpdir } from "node:os";
    import { join } from "node:path";
    export function load() {
      const counter = join(tmpdir(), "tolvek-navigation-loads-" + createHash("sha256").update(process.cwd()).digest("hex").slice(0, 16));
      appendFileSync(counter, "x");
      return { loads: readFileSync(counter, "utf8").length };
    }
  `,
  "app/three/[id]/page.tsx": `
    export default function Three({ params }) {
      return (
        <section>
          <title>{"Three " + params.id}</title>
          <h1>Three {params.id}</h1>
        </section>
      );
    }
  `,
  "app/redirect/page.tsx": `export default function Redirect() { return <h1>never shown</h1>; }`,
  "app/redirect/server.ts": `
    import { redirect } from "tolvek/server";
    export function load() { return redirect("/two"); }
  `,
  "app/throws/page.tsx": `export default function Throws() { return <h1>never shown</h1>; }`,
  "app/throws/server.ts": `export function load() { throw new Error("the secret reason"); }`,
  "app/styled/page.tsx": `
    import styles from "./styled.module.css";
    export default function Styled() {
      return <h1 className={styles.title}>Styled</h1>;
    }
  `,
  "app/styled/styled.module.css": `.title { color: rgb(1, 2, 3); }`,
};

// The navigation app with a page whose slow `load` has a loading boundary, and a link to it on
// the home page. Apart from the app above, so that its bundle does not change how the pages
// above share chunks in a production build.
export const slowNavigationApp = {
  ...navigationApp,
  "app/page.tsx": `
    import { Link } from "tolvek/client";
    export default function One() {
      return (
        <section>
          <h1>One</h1>
          <Link id="to-slow" href="/slow?from=link">Slow</Link>
        </section>
      );
    }
  `,
  "app/slow/loading.tsx": `
    export default function Loading({ searchParams }) {
      return <p id="slow-loading">Loading the slow page from {searchParams.from}</p>;
    }
  `,
  "app/slow/page.tsx": `
    export default function Slow({ data }) {
      return <h1>Slow {data.waited}</h1>;
    }
  `,
  "app/slow/server.ts": `
    export async function load() {
      await new Promise((resolve) => setTimeout(resolve, 800));
      return { waited: 800 };
    }
  `,
};
