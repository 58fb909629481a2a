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
