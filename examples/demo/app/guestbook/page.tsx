import { Guestbook, type Entry } from "../../components/Guestbook";

// The data comes from load() in ./server.ts, which stays on the server.
export default function GuestbookPage({ data }: { data: { entries: Entry[] } }) {
  return (
    <section>
      <h1 className="text-2xl font-semibold">Guestbook</h1>
      <Guestbook initial={data.entries} />
    </section>
  );
}
