import { entries } from "../../server/store";

/// The page's server data: the entries signed so far.
export function load() {
  return { entries: entries() };
}
