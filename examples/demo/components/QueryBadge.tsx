import { useState } from "react";
import type { SearchParams } from "tolvek";

// Shows the query the page received once asked: after hydration, so it proves the browser got
// the same searchParams as the server.
export function QueryBadge({ searchParams }: { searchParams: SearchParams }) {
  const [shown, setShown] = useState(false);
  return (
    <p className="mt-4">
      <button id="show-query" type="button" className="rounded bg-indigo-600 px-3 py-1 text-white" onClick={() => setShown(true)}>
        Show query
      </button>
      {shown && <code id="query">{JSON.stringify(searchParams)}</code>}
    </p>
  );
}
