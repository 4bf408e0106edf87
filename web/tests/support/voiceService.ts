// The account service's voice calls for the browser tests, mounted on the account stand-in: the
// cloud voice list, an account's favourite and recent voices (kept here, so that they outlive the
// page), the cloned voices (listed, cloned from an uploaded file — generating at the first ask,
// then two renditions — saved and deleted), the entitlements, the correction types and
// reports, and preview files (a short tone WAV over https, answering byte ranges as WebKit's media
// loader asks for them).
import type { IncomingMessage, ServerResponse } from "node:http";
import { tonePcm, wavHeader } from "./speechService";

export const PREVIEW_PATH = "/static/voice-preview/";

interface Entry {
  voiceId: string;
  voiceType: string;
  addedAt: number;
}

export interface VoiceServiceOptions {
  clones?: Record<string, unknown>[];
  entitlements?: { entitlementCode: string; valid?: boolean }[];
  correctionTypes?: { code: string; name: string }[];
  /** The service's own origin, for the renditions' addresses. */
  origin?: () => string;
}

/** The byte span a "Range" header asks of `size` bytes: null for the whole, "bad" when it cannot be served. */
export function askedRange(
  header: string | undefined,
  size: number,
): { start: number; end: number } | null | "bad" {
  const match = /^bytes=(\d*)-(\d*)$/.exec(header?.trim() ?? "");
  if (!match) return null;
  const [, from, to] = match;
  if (!from && !to) return "bad";
  const start = from ? Number(from) : Math.max(0, size - Number(to));
  const end = from ? (to ? Math.min(Number(to), size - 1) : size - 1) : size - 1;
  return start >= size || start > end ? "bad" : { start, end };
}

export function createVoiceService(voices: Record<string, unknown>[], options: VoiceServiceOptions = {}) {
  const favorites: Entry[] = [];
  const recent: Entry[] = [];
  const previews: { path: string; at: number; range?: string }[] = [];
  const clones = [...(options.clones ?? [])];
  const deletedClones: unknown[] = [];
  const cloneTasks: { fileId: unknown; voiceId: string; asked: number }[] = [];
  const savedClones: Record<string, unknown>[] = [];
  const corrections: Record<string, unknown>[] = [];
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
      const header = request.headers.range;
      previews.push({ path, at: Date.now(), ...(header ? { range: header } : {}) });
      const range = askedRange(header, wav.length);
      if (range === "bad") {
        response.writeHead(416, { "content-range": `bytes */${wav.length}` });
        response.end();
        return true;
      }
      const { start, end } = range ?? { start: 0, end: wav.length - 1 };
      response.writeHead(range ? 206 : 200, {
        "content-type": "audio/wav",
        "accept-ranges": "bytes",
        "content-length": String(end - start + 1),
        ...(range ? { "content-range": `bytes ${start}-${end}/${wav.length}` } : {}),
      });
      response.end(wav.subarray(start, end + 1));
      return true;
    }
    if (path === "/api/users/v2/voices" && method === "GET") return json(response, voices);
    if (path === "/api/listening/voices/clones/list" && method === "GET") return json(response, clones);
    if (path === "/api/listening/voices/clones" && method === "DELETE") {
      const { voiceId } = JSON.parse(raw || "{}") as { voiceId?: unknown };
      deletedClones.push(voiceId);
      const at = clones.findIndex((c) => String(c.voiceId) === String(voiceId));
      if (at >= 0) clones.splice(at, 1);
      return json(response, null);
    }
    if (path === "/api/listening/voices/clones/tasks" && method === "POST") {
      const { fileId } = JSON.parse(raw || "{}") as { fileId?: unknown };
      const voiceId = `cloned-${cloneTasks.length + 1}`;
      cloneTasks.push({ fileId, voiceId, asked: 0 });
      return json(response, { voiceId });
    }
    if (path === "/api/listening/voices/clones/demos" && method === "GET") {
      const asked = new URL(request.url ?? "/", "https://localhost").searchParams.get("voiceId");
      const task = cloneTasks.find((t) => t.voiceId === asked);
      if (!task) return json(response, { status: 3 });
      task.asked += 1;
      if (task.asked === 1) return json(response, { status: 2 });
      const demo = (n: number) => `${options.origin?.() ?? ""}${PREVIEW_PATH}${task.voiceId}-${n}.wav`;
      return json(response, { status: 4, demoVoiceAudio: [demo(1), demo(2)], defaultTitle: "Cloned" });
    }
    if (path === "/api/listening/voices/clones" && method === "POST") {
      const body = JSON.parse(raw || "{}") as Record<string, unknown>;
      savedClones.push(body);
      clones.unshift({
        voiceId: body.voiceId,
        ttsId: `tts-${String(body.voiceId)}`,
        title: body.title,
        portrait: body.portrait,
        demoAudio: body.demoVoiceAudio,
        lang: "en-US",
        status: 1,
      });
      return json(response, null);
    }
    if (path === "/api/entitlements" && method === "GET") return json(response, options.entitlements ?? []);
    if (path === "/api/reading/corrections/errors" && method === "GET")
      return json(response, options.correctionTypes ?? []);
    if (path === "/api/reading/corrections" && method === "POST") {
      corrections.push(JSON.parse(raw || "{}") as Record<string, unknown>);
      return json(response, null);
    }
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
  return { handle, favorites, recent, previews, clones, deletedClones, cloneTasks, savedClones, corrections };
}
