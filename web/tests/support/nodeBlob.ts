// jsdom's Blob cannot stream, which the ZIP reader needs; engine unit tests use Node's Blob and
// File (whose object URLs Node's URL also makes and revokes).
import { Blob as NodeBlob, File as NodeFile } from "node:buffer";

Object.assign(globalThis, { Blob: NodeBlob, File: NodeFile });

/** Object URLs made and not yet revoked, counted through URL's own functions. */
export function trackObjectURLs(): { live: () => number; restore: () => void } {
  const live = new Set<string>();
  const create = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (blob: Blob) => {
    const url = create(blob);
    live.add(url);
    return url;
  };
  URL.revokeObjectURL = (url: string) => {
    live.delete(url);
    revoke(url);
  };
  return {
    live: () => live.size,
    restore: () => {
      URL.createObjectURL = create;
      URL.revokeObjectURL = revoke;
    },
  };
}

export const recordingLogger = () => {
  const lines: unknown[][] = [];
  const record = (...args: unknown[]) => void lines.push(args);
  return { logger: { debug: record, info: record, warn: record, error: record }, lines };
};
