import { formatEntry } from "../../components/format";

const sample = [
  { name: "Ada", message: "Lovely framework." },
  { name: "Linus", message: "Fast reloads." },
];

export default function GuestbookPage() {
  return (
    <section>
      <h1 className="text-2xl font-semibold">Guestbook</h1>
      <ul className="mt-2 list-disc pl-6">
        {sample.map((entry) => (
          <li key={entry.name}>{formatEntry(entry)}</li>
        ))}
      </ul>
      <form method="post" action="/__tolvek/action?path=/guestbook&name=sign" className="mt-4 flex gap-2">
        <input name="message" className="rounded border px-2" placeholder="Say hello" />
        <button type="submit" className="rounded bg-slate-900 px-3 text-white">Sign</button>
      </form>
    </section>
  );
}
