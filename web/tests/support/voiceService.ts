// The account service's voice calls for the browser tests, mounted on the account stand-in: the
// cloud voice list, an account's favourite and recent voices (kept here, so that they outlive the
// page), the cloned-voice list (empty) and preview files (a short tone WAV over https).
import type { IncomingMessage, ServerResponse } from "node:http";
import { tonePcm, wavHeader } from "./speechService";

export const PREVIEW_PATH = "/static/voice-preview/";

interface Entry {
  voiceId: string;
  voiceType: string;
  addedAt: number;
}

export function createVoiceService(voices: Record<string, unknown>[]) {
  const favorites: Entry[] = [];
  const recent: Entry[] = [];
  const previews: { path: string; at: number }[] = [];
  const pcm = tonePcm(3);
  const wav = Buffer.concat([wavHeader(pcm.length), pcm]);
  const json = (response: ServerResponse, data: unknown) => {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ code: 0, message: "ok", data }));
    return true;
  };
  const posted = (raw: string): Entry[] => {
    const body = JSON.parse(raw || "{}") as { voices?: { voiceId?: unknown; voiceType?: unknown }[] };
    return (body.voices ?? []).map((v) => ({
      voiceId: String(v.voiceId),
      voiceType: String(v.voiceType),
      addedAt: Date.now(),
    }));
  };
  const putFront = (list: Entry[], entries: Entry[]) => {
    for (const entry of entries.reverse()) {
      const at = list.findIndex((e) => e.voiceId === entry.voiceId && e.voiceType === entry.voiceType);
      if (at >= 0) list.splice(at, 1);
      list.unshift(entry);
    }
  };
  const handle = (request: IncomingMessage, response: ServerResponse, raw: string): boolean => {
    const path = new URL(request.url ?? "/", "https://localhost").pathname;
    const method = request.method ?? "GET";
    if (path.startsWith(PREVIEW_PATH) && method === "GET") {
      previews.push({ path, at: Date.now() });
      response.writeHead(200, { "content-type": "audio/wav", "content-length": String(wav.length) });
      response.end(wav);
      return true;
    }
    if (path === "/api/users/v2/voices" && method === "GET") return json(response, voices);
    if (path === "/api/listening/voices/clones/list" && method === "GET") return json(response, []);
    for (const [base, list] of [
      ["/api/users/v2/voices/favorites", favorites],
      ["/api/users/v2/voices/recent", recent],
    ] as const) {
      if (path === base && method === "GET") return json(response, list);
      if (path === base && method === "POST") {
        putFront(list, posted(raw));
        return json(response, null);
      }
      if (path.startsWith(`${base}/`) && method === "DELETE") {
        const [type, id] = path
          .slice(base.length + 1)
          .split("/")
          .map(decodeURIComponent);
        const at = list.findIndex((e) => e.voiceType === type && e.voiceId === id);
        if (at >= 0) list.splice(at, 1);
        return json(response, null);
      }
    }
    return false;
  };
  return { handle, favorites, recent, previews };
}
