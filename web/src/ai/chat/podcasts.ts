// Podcast entries of a conversation: the assistant's podcast message is shown right after the user
// message that asked for it, and a newer state of the same podcast replaces the older one.
import type { ChatMessage, ChatPodcast } from "./types";

/** What the conversation needs of a podcast task. */
export interface PodcastRef {
  localId: string;
  podcastId?: string;
  userSessionId?: string;
  userSequenceId?: string;
  unavailableCode?: number;
}

/** The podcast message a task is stored as. */
export function podcastMessage(task: PodcastRef, sessionId: string, sequenceId: string): ChatMessage {
  return {
    role: "assistant",
    content: "",
    podcast: task as unknown as ChatPodcast,
    podcastLocalId: task.localId,
    sessionId,
    sequenceId,
    podcastDeleted: task.unavailableCode !== undefined,
  };
}

const isPodcast = (message: ChatMessage) => message.role === "assistant" && !!message.podcast;
const asks = (message: ChatMessage, podcast: ChatMessage) =>
  message.role === "user" &&
  message.sessionId === podcast.sessionId &&
  message.sequenceId === podcast.sequenceId;

/** The messages with each podcast message moved right after its request (else left in place). */
export function arrangePodcasts(messages: readonly ChatMessage[]): ChatMessage[] {
  const podcasts = messages.filter(isPodcast);
  const placed = new Set<ChatMessage>();
  const out: ChatMessage[] = [];
  for (const message of messages) {
    if (isPodcast(message)) {
      if (!messages.some((m) => asks(m, message))) out.push(message);
      continue;
    }
    out.push(message);
    if (message.role !== "user") continue;
    for (const podcast of podcasts)
      if (!placed.has(podcast) && asks(message, podcast)) {
        placed.add(podcast);
        out.push(podcast);
      }
  }
  return out;
}

/** The same podcast: by its local id, else by its service id. */
export function samePodcast(message: ChatMessage, task: PodcastRef): boolean {
  if (!isPodcast(message)) return false;
  if (message.podcastLocalId === task.localId) return true;
  return !!task.podcastId && message.podcast?.podcastId === task.podcastId;
}
