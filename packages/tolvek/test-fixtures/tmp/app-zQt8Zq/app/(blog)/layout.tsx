export default function BlogLayout({ children, params }: any) {
  return <section id="group" data-slug={params.slug}>{children}</section>;
}
