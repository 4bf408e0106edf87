// What a failed parse task means for its window.
export type WindowState = "pending" | "normal" | "error";

export interface FailureEffect {
  /** Never submitted again while the book is open. */
  terminal: boolean;
  state: WindowState;
  /** Forget the task and the window's request id, so that a later submission starts afresh. */
  forget: boolean;
}

export function failureEffect(code: string, status?: string): FailureEffect {
  switch (code) {
    case "220040":
    case "PDF_PARSE_TASK_FAILED":
      return { terminal: true, state: "error", forget: false };
    case "220034":
    case "PDF_PARSE_TASK_NOT_FOUND":
    case "220041":
    case "PDF_PARSE_TASK_CANCELLED":
      return { terminal: true, state: "pending", forget: false };
    case "220036":
    case "PDF_PARSE_LANGUAGE_UNAVAILABLE":
      return { terminal: false, state: "pending", forget: true };
    case "":
    case "0":
      if (status === "failed" || status === "failure")
        return { terminal: true, state: "error", forget: false };
      return { terminal: false, state: "pending", forget: false };
    default:
      return { terminal: false, state: "pending", forget: false };
  }
}
