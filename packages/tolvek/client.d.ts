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
