import { PostBadge } from "../../../components/PostBadge";
import { blogTagline } from "../../../lib/posts";

export default function BlogPost({ params }: { params: { slug: string } }) {
  return (
    <article>
      <h1 className="text-2xl font-semibold">Blog post</h1>
      <PostBadge label="Demo post" />
      <p id="tagline">{blogTagline}</p>
      <p>
        You are reading <strong id="slug">{params.slug}</strong>.
      </p>
    </article>
  );
}
