// What the products page gets from its server.ts: shared by both sides, so it lives outside server/.
export type Product = { id: number; name: string; price: number };

export type ProductsData = { items: Product[]; page: number; pages: number; theme: string };
