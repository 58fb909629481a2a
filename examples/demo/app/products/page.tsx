import type { PageProps } from "tolvek";
import { QueryBadge } from "../../components/QueryBadge";
import type { ProductsData } from "../../components/products";

// The list comes from load() in ./server.ts; ?page= picks the page.
export default function ProductsPage({ data, searchParams }: PageProps<{}, ProductsData>) {
  return (
    <section>
      <h1 className="text-2xl font-semibold">Products</h1>
      <p id="products-page">
        Page {data.page} of {data.pages}, {data.theme} theme
      </p>
      <ul id="products" className="mt-2 list-disc pl-6">
        {data.items.map((item) => (
          <li key={item.id}>
            {item.name}: ${item.price}
          </li>
        ))}
      </ul>
      <nav className="mt-2 flex gap-4">
        {data.page > 1 && (
          <a id="previous" href={`/products?page=${data.page - 1}`} className="text-indigo-700">
            Previous
          </a>
        )}
        {data.page < data.pages && (
          <a id="next" href={`/products?page=${data.page + 1}`} className="text-indigo-700">
            Next
          </a>
        )}
      </nav>
      <QueryBadge searchParams={searchParams} />
    </section>
  );
}
