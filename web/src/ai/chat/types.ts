import type { SourceMap } from "./citations";

export type ChatRole = "user" | "assistant" | "system" | "suggestion";

export interface ChatPodcast {
  podcastId?: string;
  [key: string]: unknown;
}

/** One message of a book's conversation, as stored in its chat record. */
export interface ChatMessage {
  localId?: string;
  role: ChatRole;
  content: string;
  sessionId: string;
  sequenceId: string;
  rag?: boolean;
  reference?: string | null;
  referenceExtends?: string | null;
  sourceMap?: SourceMap;
  vote?: number;
  reGenerateWithRag?: false | 1;
  podcast?: ChatPodcast | null;
  podcastLocalId?: string;
  podcastDeleted?: boolean;
  sourceIsExpanded?: boolean;
}
