/// The error `callAction` throws for an answer that is not a success.
export class ActionError extends Error {
  constructor(status: number, message?: string);
  /// The HTTP status of the answer.
  status: number;
}

/// Calls the server action `name` of the page at `options.path` (the current page by default)
/// with `body` sent as JSON; resolves to the parsed JSON answer, its text, or undefined.
export function callAction<Result = unknown>(
  name: string,
  body?: unknown,
  options?: { path?: string },
): Promise<Result>;

/// Options of a navigation: `scroll` false keeps the scroll position (default: to the top, or
/// to the URL's `#hash`).
export interface NavigateOptions {
  scroll?: boolean;
}

/// The router of the page (a document load for each method on a page without one).
export interface Router {
  push(url: string, options?: NavigateOptions): void;
  replace(url: string, options?: NavigateOptions): void;
  back(): void;
  forward(): void;
  /// Runs the current page's `load` again and renders it in place, keeping client state.
  refresh(): Promise<void>;
  prefetch(url: string): void;
}

/// Props of `Link`: those of an `<a>` element, `href` required.
export interface LinkProps extends Omit<import("react").AnchorHTMLAttributes<HTMLAnchorElement>, "href"> {
  href: string;
  /// Prefetch as soon as the link enters the viewport (always on hover and focus).
  prefetch?: boolean;
  /// Replace the current history entry instead of adding one.
  replace?: boolean;
  /// Scroll to the top (or the `#hash`) after the navigation; default true.
  scroll?: boolean;
}

/// A plain `<a href>` that navigates in place on a same-origin left click without modifier keys.
export function Link(props: LinkProps): import("react").ReactElement;

export function useRouter(): Router;
/// The current page's path, without the base path.
export function usePathname(): string;
/// The current page's query (read only).
export function useSearchParams(): URLSearchParams;
/// The current page's route parameters, name to raw path segment.
export function useParams<Params extends Record<string, string> = Record<string, string>>(): Params;

/// `href` with the base path in front when it is an absolute path of this site.
export function withBasePath(href: string): string;
/// The application's path for a browser path: the base path taken off its front.
export function appPath(pathname: string): string;
