import { useState, type FormEvent } from "react";
import { callAction } from "tolvek/client";
import { formatEntry } from "./format";

export type Entry = { name: string; message: string };

/// The entries and the signing form. With JavaScript the form calls the "sign" action and adds
/// the new entry in place; without it, the same form posts to the action, which sends the
/// browser back to the page.
export function Guestbook({ initial }: { initial: Entry[] }) {
  const [entries, setEntries] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);

  async function sign(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    const form = event.currentTarget;
    const fields = new FormData(form);
    setPending(true);
    try {
      const entry: Entry = await callAction("sign", { name: fields.get("name"), message: fields.get("message") });
      setEntries((list) => [...list, entry]);
      setError(null);
      form.reset();
    } catch (failure) {
      const status = (failure as { status?: number }).status;
      setError(status === 429 ? "Too many messages at once: wait a minute." : (failure as Error).message);
    } finally {
      setPending(false);
    }
  }

  return (
    <>
      <ul id="entries" className="mt-2 list-disc pl-6">
        {entries.length === 0 ? <li>No entries yet: be the first.</li> : null}
        {entries.map((entry, index) => (
          <li key={index}>{formatEntry(entry)}</li>
        ))}
      </ul>
      <form method="post" action="/__tolvek/action?path=/guestbook&name=sign" onSubmit={sign} className="mt-4 flex gap-2">
        <input type="hidden" name="back" value="/guestbook" />
        <input name="name" className="rounded border px-2" placeholder="Your name" />
        <input name="message" className="rounded border px-2" placeholder="Say hello" required />
        <button type="submit" disabled={pending} className="rounded bg-slate-900 px-3 text-white">
          Sign
        </button>
      </form>
      {error === null ? null : (
        <p id="guestbook-error" role="alert" className="mt-2 text-red-700">
          {error}
        </p>
      )}
    </>
  );
}
