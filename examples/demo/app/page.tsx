import { Counter } from "../components/Counter";

export default function HomePage() {
  return (
    <section>
      <h1 className="text-3xl font-bold">Welcome to Tolvek</h1>
      <p className="mt-2">Rendered on the server, hydrated in your browser.</p>
      <Counter start={0} />
      <img src="/logo.svg" alt="Tolvek logo" width={64} height={64} className="mt-4" />
    </section>
  );
}
