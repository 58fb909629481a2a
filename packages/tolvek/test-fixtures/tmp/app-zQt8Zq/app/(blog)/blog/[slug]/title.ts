export const title = (slug: string): string => `Post ${slug}`;
