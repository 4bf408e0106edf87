// A stand-in for the podcast service, mounted on the account-service stand-in's origin: one state
// machine per podcast (QUEUED → GENERATING → PLAYABLE_GENERATING → SUCCESS or FAILED), the options,
// create, retry, history, status, active, detail and delete calls, an event stream per podcast that the test feeds, and segment WAVs made
// at start (a tone at each word timing's start), and a short voice demo at any "demo/" address.
import type { IncomingMessage, ServerResponse } from "node:http";
import { sseEvent, type MountedService } from "./accountService";

const BASE = "/api/reading/podcasts";
const AUDIO = "/podcast-audio/";
const RATE = 8_000;

export interface StandInPodcast {
  podcastId: string;
  bookId: string;
  title: string;
  state: string;
  /** How many segments are ready. */
  ready: number;
  /** Segment lengths in milliseconds. */
  segmentMs: number[];
  found: boolean;
  createdAt: number;
}

/** A 16-bit mono WAV of `ms` milliseconds: silence with a short tone at each of `tones` (ms). */
export function toneWav(ms: number, tones: number[]): Buffer {
  const samples = Math.round((RATE * ms) / 1_000);
  const buffer = Buffer.alloc(44 + samples * 2);
  buffer.write("RIFF", 0);
  buffer.writeUInt32LE(36 + samples * 2, 4);
  buffer.write("WAVEfmt ", 8);
  buffer.writeUInt32LE(16, 16);
  buffer.writeUInt16LE(1, 20);
  buffer.writeUInt16LE(1, 22);
  buffer.writeUInt32LE(RATE, 24);
  buffer.writeUInt32LE(RATE * 2, 28);
  buffer.writeUInt16LE(2, 32);
  buffer.writeUInt16LE(16, 34);
  buffer.write("data", 36);
  buffer.writeUInt32LE(samples * 2, 40);
  for (const start of tones) {
    const from = Math.round((RATE * start) / 1_000);
    for (let at = from; at < Math.min(samples, from + RATE / 20); at++)
      buffer.writeInt16LE(Math.round(8_000 * Math.sin((2 * Math.PI * 440 * at) / RATE)), 44 + at * 2);
  }
  return buffer;
}

/** A create or retry request as it reached the stand-in. */
export interface ReceivedCreate {
  requestId: string;
  bookId: string;
  sessionId: string;
  sequenceId: string;
  mode: string;
  languageCode: string;
  prompt: string;
  roleVoices: { role: string; voiceId: string; voiceType?: string }[];
}

/**
 * `options` answers the dialog's options call; `segmentMs` are a created podcast's segments;
 * `speakers` the speakers its detail lists.
 */
export function createPodcastService(
  origin: () => string,
  setup: { options?: unknown; segmentMs?: number[]; speakers?: unknown[] } = {},
) {
  const podcasts = new Map<string, StandInPodcast>();
  const created: ReceivedCreate[] = [];
  const streams = new Map<string, Set<ServerResponse>>();
  const audio = new Map<string, Buffer>();
  const log: string[] = [];

  const segment = (podcast: StandInPodcast, index: number) => {
    const startMs = podcast.segmentMs.slice(0, index).reduce((sum, ms) => sum + ms, 0);
    const durationMs = podcast.segmentMs[index]!;
    return {
      segmentIndex: index,
      startMs,
      durationMs,
      text: `Line ${index} one. Line ${index} two.`,
      audioUrl: `${origin()}${AUDIO}${encodeURIComponent(podcast.podcastId)}/${index}.wav`,
      textTimestamps: [
        { text: `Line ${index} one.`, bg: 0, ed: durationMs / 2 },
        { text: `Line ${index} two.`, bg: durationMs / 2, ed: durationMs },
      ],
      role: index % 2 ? "GUEST" : "HOST",
    };
  };
  const status = (podcast: StandInPodcast) => ({
    podcastId: podcast.podcastId,
    requestId: `request-${podcast.podcastId}`,
    createdAt: podcast.createdAt,
    bookId: podcast.bookId,
    title: podcast.title,
    state: podcast.state,
    playable: podcast.state === "PLAYABLE_GENERATING" || podcast.state === "SUCCESS",
    readinessProgress: podcast.ready > 0 ? 100 : 20,
    generationProgress: Math.round((podcast.ready / podcast.segmentMs.length) * 100),
    generatedDurationMs: podcast.segmentMs.slice(0, podcast.ready).reduce((sum, ms) => sum + ms, 0),
    latestSegmentIndex: podcast.ready - 1,
    retryAllowed: podcast.state === "FAILED",
    found: true,
  });
  const detail = (podcast: StandInPodcast) => ({
    ...status(podcast),
    durationMs: status(podcast).generatedDurationMs,
    speakers: setup.speakers ?? [],
    segments: Array.from({ length: podcast.ready }, (_, index) => segment(podcast, index)),
  });
  const json = (response: ServerResponse, data: unknown, code = 0) =>
    response
      .writeHead(200, { "Content-Type": "application/json; charset=utf-8" })
      .end(JSON.stringify({ code, message: code ? "refused" : "ok", data }));

  function push(podcastId: string, event: string, data: unknown): void {
    for (const response of streams.get(podcastId) ?? [])
      response.write(sseEvent({ event, data: JSON.stringify(data) }));
  }

  const handle: MountedService = (request: IncomingMessage, response: ServerResponse, raw: string) => {
    const url = new URL(request.url ?? "/", "https://localhost");
    const path = url.pathname;
    if (path.startsWith(AUDIO)) {
      const name = path.slice(AUDIO.length);
      const body = name.startsWith("demo/") ? toneWav(300, [0]) : audio.get(name);
      log.push(`audio ${name}`);
      if (!body) response.writeHead(404).end();
      else response.writeHead(200, { "Content-Type": "audio/wav", "Content-Length": body.length }).end(body);
      return true;
    }
    if (!path.startsWith(BASE)) return false;
    const rest = path.slice(BASE.length);
    log.push(`${request.method} ${rest}`);
    if (rest === "/options" && request.method === "GET") {
      json(response, setup.options ?? { canCreate: false, unavailableReason: "BOOK_UNAVAILABLE" });
      return true;
    }
    if (rest === "" && request.method === "POST") {
      const body = JSON.parse(raw || "{}") as ReceivedCreate;
      created.push(body);
      const podcastId = `pod-${created.length}`;
      add({
        podcastId,
        bookId: body.bookId,
        title: `Podcast ${created.length}`,
        state: "QUEUED",
        ready: 0,
        segmentMs: setup.segmentMs ?? [700, 700],
      });
      json(response, status(podcasts.get(podcastId)!));
      return true;
    }
    if (rest === "/history" && request.method === "GET") {
      const bookId = url.searchParams.get("bookId");
      json(response, {
        items: [...podcasts.values()]
          .filter((p) => p.found && p.bookId === bookId)
          .sort((a, b) => b.createdAt - a.createdAt)
          .map(status),
      });
      return true;
    }
    if (rest === "/inbox/indicator" && request.method === "GET") {
      json(response, { hasNewPodcast: false });
      return true;
    }
    const retry = /^\/([^/]+)\/retry$/.exec(rest);
    if (retry && request.method === "POST") {
      const podcast = podcasts.get(decodeURIComponent(retry[1]!));
      if (!podcast?.found || podcast.state !== "FAILED") json(response, null, 300003);
      else {
        Object.assign(podcast, { state: "QUEUED", ready: 0 });
        json(response, status(podcast));
      }
      return true;
    }
    if (rest === "/active" && request.method === "GET") {
      json(response, {
        statuses: [...podcasts.values()]
          .filter((p) => p.found && ["QUEUED", "GENERATING", "PLAYABLE_GENERATING"].includes(p.state))
          .map(status),
      });
      return true;
    }
    if (rest === "/status/query" && request.method === "POST") {
      const ids = (JSON.parse(raw || "{}") as { podcastIds?: string[] }).podcastIds ?? [];
      json(response, {
        statuses: ids.map((id) => {
          const podcast = podcasts.get(id);
          return podcast?.found ? status(podcast) : { podcastId: id, found: false };
        }),
      });
      return true;
    }
    if (rest.startsWith("/events/") && request.method === "GET") {
      const id = decodeURIComponent(rest.slice("/events/".length));
      response.writeHead(200, {
        "Content-Type": "text/event-stream; charset=utf-8",
        "Cache-Control": "no-store",
      });
      response.flushHeaders();
      const set = streams.get(id) ?? new Set();
      set.add(response);
      streams.set(id, set);
      response.on("close", () => set.delete(response));
      return true;
    }
    const one = /^\/([^/]+)$/.exec(rest);
    if (one && request.method === "GET") {
      const podcast = podcasts.get(decodeURIComponent(one[1]!));
      if (!podcast?.found) json(response, null, 300000);
      else json(response, detail(podcast));
      return true;
    }
    if (one && request.method === "DELETE") {
      const podcast = podcasts.get(decodeURIComponent(one[1]!));
      if (!podcast?.found) json(response, null, 300000);
      else {
        podcast.found = false;
        json(response, null);
      }
      return true;
    }
    json(response, null, 100000);
    return true;
  };

  function add(podcast: Omit<StandInPodcast, "found" | "createdAt">): void {
    podcasts.set(podcast.podcastId, { ...podcast, found: true, createdAt: Date.now() });
    podcast.segmentMs.forEach((ms, index) => {
      audio.set(`${encodeURIComponent(podcast.podcastId)}/${index}.wav`, toneWav(ms, [0, ms / 2]));
    });
  }

  return {
    handle,
    log,
    /** The create requests received, in order. */
    created,
    add,
    /** Whether a podcast is there (not deleted). */
    exists: (podcastId: string) => podcasts.get(podcastId)?.found === true,
    set(podcastId: string, patch: Partial<StandInPodcast>): void {
      Object.assign(podcasts.get(podcastId)!, patch);
    },
    /** Makes the next segment ready and announces it on the open streams. */
    readyNext(podcastId: string): void {
      const podcast = podcasts.get(podcastId)!;
      podcast.ready += 1;
      push(podcastId, "SEGMENT_READY", { segment: segment(podcast, podcast.ready - 1) });
    },
    push,
    openStreams: (podcastId: string) => streams.get(podcastId)?.size ?? 0,
    /** A voice demo's address at the stand-in. */
    demoUrl: (name: string) => `${origin()}${AUDIO}demo/${encodeURIComponent(name)}.wav`,
    count: (entry: string) => log.filter((line) => line === entry).length,
  };
}

export type PodcastService = ReturnType<typeof createPodcastService>;
