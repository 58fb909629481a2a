"server-only";
// The guestbook's entries, one JSON line each in data/guestbook.jsonl under the project root
// (server code runs with the project root as its working directory). Each entry is one append,
// so two visitors signing at once never overwrite each other.
import { appendFileSync, mkdirSync, readFileSync } from "node:fs";

export type Entry = { name: string; message: string };

const folder = "data";
const file = `${folder}/guestbook.jsonl`;

export function entries(): Entry[] {
  let text: string;
  try {
    text = readFileSync(file, "utf8");
  } catch (error) {
    if ((error as { code?: string }).code === "ENOENT") return [];
    throw error;
  }
  return text
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => JSON.parse(line) as Entry);
}

export function addEntry(entry: Entry): Entry {
  mkdirSync(folder, { recursive: true });
  appendFileSync(file, `${JSON.stringify(entry)}\n`);
  return entry;
}
