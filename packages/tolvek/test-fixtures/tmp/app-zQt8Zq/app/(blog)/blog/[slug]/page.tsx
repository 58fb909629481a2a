import { Suspense, use } from "react";
import { title } from "./title";
import { Badge } from "../../../../components/badge.jsx";
const later = new Promise<string>((resolve) => setTimeout(() => resolve("loaded later"), 30));
function Later() { return <p id="later">{use(later)}</p>; }
export default function Post({ params }: { params: { slug: string } }) {
  console.log("the page logs while rendering");
  return <article><h1>{title(params.slug)}</h1><Badge /><Suspense fallback={<p>loading</p>}><Later /></Suspense></article>;
}
