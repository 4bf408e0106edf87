// Feedback tickets: the service calls, the shared unread counter, the attachment and message
// rules, and the log archive that goes with every ticket.
export { submitFeedback, listTickets, listMessages, fetchMediaObjectUrl, type SubmitResult } from "./api";
export { useFeedbackUnreadCount, createUnreadCounter } from "./unread";
export { uploadFeedbackLogs } from "./logArchive";
