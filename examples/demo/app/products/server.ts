import type { LoadArgs } from "tolvek";
import { notFound } from "tolvek/server";
import type { ProductsData } from "../../components/products";
import { productPage } from "../../server/catalog";

const PAGE_SIZE = 4;

/// The page of the catalogue that ?page= asks for (the first when absent); a page that does not
/// exist is a 404. The theme cookie set through /api/theme comes along.
export function load({ searchParams, request }: LoadArgs): ProductsData | Response {
  const asked = Array.isArray(searchParams.page) ? searchParams.page[0] : searchParams.page;
  const page = asked === undefined ? 1 : Number(asked);
  const { items, pages } = productPage(page, PAGE_SIZE);
  if (!Number.isInteger(page) || page < 1 || page > pages) return notFound();
  const theme = /(?:^|;\s*)theme=([a-z]+)/.exec(request.headers.get("cookie") ?? "")?.[1] ?? "light";
  return { items, page, pages, theme };
}
