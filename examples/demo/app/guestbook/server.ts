import { entries } from "../../server/store";

export function loadEntries() {
  return entries();
}
