export default function DocsPage({ params }: { params: { path: string } }) {
  return (
    <article>
      <h1 className="text-2xl font-semibold">Documentation</h1>
      <p>
        Section: <code id="doc-path">{params.path}</code>
      </p>
    </article>
  );
}
