import { useState } from "react";

export function Counter({ start }: { start: number }) {
  const [count, setCount] = useState(start);
  return (
    <button
      id="counter"
      type="button"
      className="mt-4 rounded bg-indigo-600 px-4 py-2 text-white"
      onClick={() => setCount((n) => n + 1)}
    >
      Clicked {count} times
    </button>
  );
}
