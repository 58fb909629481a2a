import { lookUp } from "../../../server/catalog";
export async function load({ params }: { params: { id: string } }) {
  return { item: lookUp(params.id), at: new Date(0), dropped: undefined };
}
