import { addEntry } from "../../server/store";

export async function sign(body: string) {
  const message = new URLSearchParams(body).get("message") ?? "";
  addEntry({ name: "guest", message });
  return { ok: true };
}
