import { redirect } from "tolvek/server";
import { addEntry } from "../../server/store";

type SignForm = { name?: unknown; message?: unknown; back?: unknown };

const text = (value: unknown, limit: number): string => (typeof value === "string" ? value.trim().slice(0, limit) : "");

/// Signs the guestbook. Called with JSON by the page's script, which gets the new entry back,
/// or posted by the plain form when JavaScript is off, which asks to be sent back to the page.
export async function sign(form: SignForm) {
  const message = text(form.message, 280);
  const backToPage = form.back === "/guestbook";
  if (message === "") {
    if (backToPage) return redirect("/guestbook");
    return Response.json({ error: "Write a message first." }, { status: 400 });
  }
  const entry = addEntry({ name: text(form.name, 40) || "guest", message });
  return backToPage ? redirect("/guestbook") : entry;
}
