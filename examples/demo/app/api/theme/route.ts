import type { RouteHandler } from "tolvek";

const THEMES = ["light", "dark"];

function themeOf(request: Request): string {
  return /(?:^|;\s*)theme=([a-z]+)/.exec(request.headers.get("cookie") ?? "")?.[1] ?? "light";
}

/// The theme the browser's cookie holds ("light" without one).
export const GET: RouteHandler = (request) => ({ theme: themeOf(request) });

/// Sets the theme from a JSON body {"theme": "dark"}: 400 for a body that is not JSON or names
/// no known theme, else the theme cookie.
export const POST: RouteHandler = async (request) => {
  let body: unknown;
  try {
    body = await request.json();
  } catch {
    return Response.json({ error: "The body must be JSON" }, { status: 400 });
  }
  const theme = (body as { theme?: unknown } | null)?.theme;
  if (typeof theme !== "string" || !THEMES.includes(theme)) {
    return Response.json({ error: `theme must be one of ${THEMES.join(", ")}` }, { status: 400 });
  }
  return Response.json(
    { theme, previous: themeOf(request) },
    { headers: { "set-cookie": `theme=${theme}; Path=/; SameSite=Lax` } },
  );
};
