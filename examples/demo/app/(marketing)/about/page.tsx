export default function AboutPage() {
  return (
    <article>
      <h1 id="about-title" className="text-brand text-2xl font-semibold">About</h1>
      <p className="mt-2 text-slate-600">
        This page lives in a route group, so its URL is /about and it gets the group's own layout.
      </p>
    </article>
  );
}
