export function formatEntry(entry: { name: string; message: string }): string {
  return `${entry.name}: ${entry.message}`;
}
