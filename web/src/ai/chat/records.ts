// The book's chat record in the current profile's database.
import { getAppService } from "@/store";
import type { ChatMessage as StoredMessage } from "@/store";
import type { ChatRecords } from "./session";
import type { ChatMessage } from "./types";

const service = () => getAppService();

export const appChatRecords: ChatRecords = {
  get: async (hash) => ((await (await service()).getChatRecord(hash)) ?? []) as unknown as ChatMessage[],
  add: async (hash, messages) =>
    (await service()).addChatRecord(hash, messages as unknown as StoredMessage[]),
  edit: async (hash, message) => (await service()).editChatRecord(hash, message as unknown as StoredMessage),
};
