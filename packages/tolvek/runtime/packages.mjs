// Installed packages: where the application's React lives (and whether it is React 19), where
// the runtime's own build tools live, and the stamp that stands for an installed file.
import { existsSync, readFileSync, realpathSync, statSync } from "node:fs";
import Module from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { RendererError } from "./errors.mjs";
import { rememberedWhileFixed } from "./fixed-app.mjs";

const runtimeDirectory = path.dirname(fileURLToPath(import.meta.url));

/// Finds react and react-dom from the project root and returns, per name, `{ dir, version,
/// stamp }` (dir: the package's real directory; stamp: its package.json's size and modification
/// time, which change when the package is reinstalled). Throws a RendererError that names the
/// install command when either is missing, or when it is older than React 19.
export function findReact(project) {
  return rememberedWhileFixed(reactByRoot, project.root, () => lookUpReact(project));
}

const reactByRoot = new Map();

function lookUpReact(project) {
  const names = ["react", "react-dom"];
  const found = {};
  const missing = [];
  for (const name of names) {
    const dir = findPackage(project.root, name);
    if (dir === null) {
      missing.push(name);
      continue;
    }
    const manifestPath = path.join(dir, "package.json");
    const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
    found[name] = { dir, version: String(manifest.version), stamp: stampOf(statSync(manifestPath)) };
  }
  if (missing.length > 0) {
    const list = missing.map((name) => `"${name}"`).join(" and ");
    throw new RendererError(
      `React is not installed for the project at ${project.root}: ${list} could not be found in its node_modules. ` +
        `Install ${missing.length === 1 ? "it" : "them"} in the project with: ${installCommand(project.root)} ${missing.join(" ")}`,
    );
  }
  for (const name of names) {
    const version = found[name].version;
    if (!(Number.parseInt(version, 10) >= 19 || version.startsWith("0.0.0-"))) {
      throw new RendererError(
        `tolvek needs React 19, but the project at ${project.root} has ${name} ${version}. ` +
          `Upgrade with: ${installCommand(project.root)} react@19 react-dom@19`,
      );
    }
  }
  return found;
}

/// Returns the real directory of the package `name` as Node.js finds it from `fromDir` (the
/// node_modules folders of that directory and its ancestors), or null. This is the lookup of
/// `require.resolve(name + "/package.json")` without its cost, which in a fresh process is
/// several milliseconds for the first call.
export function findPackage(fromDir, name) {
  for (const modulesDir of Module._nodeModulePaths(fromDir)) {
    const dir = path.join(modulesDir, name);
    if (existsSync(path.join(dir, "package.json"))) return realpathSync.native(dir);
  }
  return null;
}

// The command that adds a package with the project's package manager.
function installCommand(root) {
  if (existsSync(path.join(root, "pnpm-lock.yaml"))) return "pnpm add";
  if (existsSync(path.join(root, "yarn.lock"))) return "yarn add";
  if (existsSync(path.join(root, "bun.lock")) || existsSync(path.join(root, "bun.lockb"))) return "bun add";
  return "npm install";
}

/// What stands for an installed file's contents in a cache key: its size and modification time.
export function stampOf(stat) {
  return `${stat.size}:${stat.mtimeMs}`;
}

/// The version of the package `name` as the runtime finds it from its own folder: "none" when it
/// is missing. Reads its package.json only, without loading it.
export function toolVersion(name) {
  const dir = findPackage(runtimeDirectory, name);
  if (dir === null) return "none";
  try {
    return String(JSON.parse(readFileSync(path.join(dir, "package.json"), "utf8")).version);
  } catch {
    return "unreadable";
  }
}
