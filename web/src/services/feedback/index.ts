// Feedback tickets: the service calls, the shared unread counter, the attachment and message
// rules, and the log archive that goes with every ticket.
import type { FeedbackLogDeps } from "./logArchive";

export { submitFeedback, listTickets, listMessages, fetchMediaObjectUrl, type SubmitResult } from "./api";
export { useFeedbackUnreadCount, createUnreadCounter } from "./unread";
export type { FeedbackLogDeps };

/** The log archive's upload; the archive (with its zip writer) loads when it is first called. */
export async function uploadFeedbackLogs(deps?: FeedbackLogDeps): Promise<boolean> {
  return (await import("./logArchive")).uploadFeedbackLogs(deps);
}
