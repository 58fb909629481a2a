export default function ShopPage({ params }: { params: { category?: string } }) {
  return (
    <section>
      <h1 className="text-2xl font-semibold">Shop</h1>
      <p id="category">{params.category ? `Category: ${params.category}` : "All products"}</p>
    </section>
  );
}
