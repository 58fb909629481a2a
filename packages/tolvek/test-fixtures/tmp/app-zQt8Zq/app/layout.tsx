import type { ReactNode } from "react";
import "./globals.css";
export default function RootLayout({ children, params }: { children: ReactNode; params: Record<string, string> }) {
  return <html lang="en"><head><title>t</title></head><body><div id="root" data-slug={params.slug}>{children}</div></body></html>;
}
