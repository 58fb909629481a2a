"server-only";

type Entry = { name: string; message: string };

const stored: Entry[] = [];

export function entries(): Entry[] {
  return [...stored];
}

export function addEntry(entry: Entry) {
  stored.push(entry);
}
