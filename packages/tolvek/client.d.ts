import type { FormHTMLAttributes, ReactNode } from "react";

/// The error `callAction` throws for an answer that is not a success.
export class ActionError<Data = unknown> extends Error {
  constructor(status: number, message?: string, data?: Data);
  /// The HTTP status of the answer.
  status: number;
  /// The parsed JSON of a JSON answer; undefined otherwise.
  data: Data | undefined;
}

/// Calls the server action `name` of the page at `options.path` (the current page by default)
/// with `body` sent as JSON (a FormData or URLSearchParams as it is); resolves to the parsed JSON
/// answer, its text, or undefined. After a success the page's data is refreshed in place unless
/// the action returned `noRefresh(value)` or `options.refresh` is false.
export function callAction<Result = unknown>(
  name: string,
  body?: unknown,
  options?: { path?: string; refresh?: boolean },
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

/// The address of the action endpoint for the action `name` of the page at `pagePath`.
export function actionUrl(name: string, pagePath?: string): string;

/// `[result, run, pending, error]` for the action `name`, in the shape of React's useActionState:
/// `run(body)` calls it and resolves to its answer (undefined when it failed).
export function useAction<Result = unknown>(
  name: string,
  initialResult?: Result,
  options?: { path?: string; refresh?: boolean },
): [Result | undefined, (body?: unknown) => Promise<Result | undefined>, boolean, ActionError | undefined];

export type FormState<Result = unknown> = { pending: boolean; result: Result | undefined; error: ActionError | undefined };

/// A `<form method="post">` bound to the action `action` of the current page (or `path`): a
/// plain post without JavaScript, a `callAction` without reload with it.
export function Form<Result = unknown>(
  props: Omit<FormHTMLAttributes<HTMLFormElement>, "action" | "method" | "children"> & {
    action: string;
    path?: string;
    onResult?: (result: Result | undefined) => void;
    onError?: (error: ActionError) => void;
    children?: ReactNode | ((state: FormState<Result>) => ReactNode);
  },
): ReactNode;
