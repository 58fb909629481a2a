export default function Shop({ params, data }: { params: { id: string }; data: { item: string; at: string } }) {
  return <p id="item" data-id={params.id}>{data.item} {data.at}</p>;
}
