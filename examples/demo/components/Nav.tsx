import { Link, usePathname } from "tolvek/client";

const links = [
  { href: "/", label: "Home" },
  { href: "/about", label: "About" },
  { href: "/blog/hello-world", label: "Blog" },
  { href: "/docs/getting-started", label: "Docs" },
  { href: "/shop", label: "Shop" },
  { href: "/products", label: "Products" },
  { href: "/guestbook", label: "Guestbook" },
];

export function Nav() {
  const pathname = usePathname();
  return (
    <nav className="flex gap-4 border-b border-slate-200 bg-white px-6 py-3">
      {links.map((link) => (
        <Link
          key={link.href}
          href={link.href}
          aria-current={pathname === link.href ? "page" : undefined}
          className="text-indigo-700 hover:underline aria-[current=page]:font-semibold"
        >
          {link.label}
        </Link>
      ))}
    </nav>
  );
}
