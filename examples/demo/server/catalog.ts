"server-only";
// The shop's catalogue, read on the server only: pages get it through their server.ts.

import type { Product } from "../components/products";

const names = ["Kettle", "Teapot", "Mug", "Saucer", "Spoon", "Tray", "Cosy", "Strainer", "Caddy", "Timer", "Jar"];

const products: Product[] = names.map((name, index) => ({ id: index + 1, name, price: 5 + ((index * 7) % 20) }));

/// One page of the catalogue (pages count from 1; a page past the end is empty) and the number
/// of pages.
export function productPage(page: number, size: number): { items: Product[]; pages: number } {
  const start = (page - 1) * size;
  return { items: products.slice(start, start + size), pages: Math.ceil(products.length / size) };
}
