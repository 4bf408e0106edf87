// Time listened to a book: while the panel plays, a record kept in local storage and refreshed
// every 5 s; a pause or stop reports the minutes to the analytics service, and a record that a
// closed or crashed page left behind is reported the next time the book's panel opens.
import { buildUsageEvent, createAnalyticsSender, isSilentHost } from "@/frame/weblog";
import { runtimeConfig, telemetryDevice } from "@/services";

export const LISTENING_PREFIX = "tts_listening_";
export const HEARTBEAT_MS = 5_000;
export const LISTENING_EVENT = "webapp_reader_logic_ttsListeningTime";

export interface ListeningRecord {
  startedAt: number;
  playedMs: number;
  /** Start of the stretch being played now. */
  lastStartedAt: number;
  lastHeartbeatAt: number;
  /** Local date of the start, YYYYMMDD. */
  dateTime: string;
  /** "emo" or "stand" followed by "Multi" or "Single". */
  type: string;
  subName: string;
}

export interface ListeningReport {
  minutes: number;
  playedMs: number;
  startedAt: number;
  dateTime: string;
  type: string;
  subName: string;
}

export const listeningType = (emotion: boolean, multiRole: boolean): string =>
  `${emotion ? "emo" : "stand"}${multiRole ? "Multi" : "Single"}`;

const dateOf = (ms: number): string => {
  const d = new Date(ms);
  return `${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, "0")}${String(d.getDate()).padStart(2, "0")}`;
};

const isRecord = (value: unknown): value is ListeningRecord => {
  const r = value as Partial<ListeningRecord> | null;
  return (
    typeof r === "object" &&
    r !== null &&
    Number.isFinite(r.startedAt) &&
    Number.isFinite(r.playedMs) &&
    typeof r.dateTime === "string" &&
    typeof r.type === "string"
  );
};

export interface ListeningDeps {
  bookKey: string;
  report(report: ListeningReport): void;
  storage?: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  now?: () => number;
}

export class ListeningTime {
  private record: ListeningRecord | null = null;
  private timer: ReturnType<typeof setInterval> | undefined;
  private readonly key: string;
  private readonly now: () => number;

  constructor(private readonly deps: ListeningDeps) {
    this.key = LISTENING_PREFIX + deps.bookKey;
    this.now = deps.now ?? Date.now;
  }

  private get storage() {
    return this.deps.storage ?? window.localStorage;
  }

  private save(): void {
    try {
      if (this.record) this.storage.setItem(this.key, JSON.stringify(this.record));
    } catch {
      // storage refused: the time is still reported at the pause
    }
  }

  private forget(): void {
    try {
      this.storage.removeItem(this.key);
    } catch {
      // nothing kept either
    }
  }

  private send(record: ListeningRecord): void {
    this.forget();
    if (record.playedMs <= 0) return;
    this.deps.report({
      minutes: Math.round(record.playedMs / 600) / 100,
      playedMs: record.playedMs,
      startedAt: record.startedAt,
      dateTime: record.dateTime,
      type: record.type,
      subName: record.subName,
    });
  }

  /** Reports a record left by an earlier page: the time up to its last refresh. */
  reportLeftover(): void {
    if (this.record) return;
    let stored: unknown;
    try {
      stored = JSON.parse(this.storage.getItem(this.key) ?? "null");
    } catch {
      stored = undefined;
    }
    if (isRecord(stored)) this.send(stored);
    else if (stored !== null) this.forget();
  }

  play(type: string, subName: string): void {
    if (this.record) return;
    const now = this.now();
    this.record = {
      startedAt: now,
      playedMs: 0,
      lastStartedAt: now,
      lastHeartbeatAt: now,
      dateTime: dateOf(now),
      type,
      subName,
    };
    this.save();
    this.timer = setInterval(() => this.heartbeat(), HEARTBEAT_MS);
  }

  private heartbeat(): void {
    const record = this.record;
    if (!record) return;
    const now = this.now();
    record.playedMs += Math.max(0, now - record.lastHeartbeatAt);
    record.lastHeartbeatAt = now;
    this.save();
  }

  /** A pause or stop: the time played is reported and the record goes. */
  stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
    const record = this.record;
    if (!record) return;
    this.heartbeat();
    this.record = null;
    this.send(record);
  }
}

function storedUser(): { userId?: string | number; email?: unknown } | null {
  try {
    const value = JSON.parse(window.localStorage.getItem("user") ?? "null") as unknown;
    return typeof value === "object" && value !== null ? value : null;
  } catch {
    return null;
  }
}

/** Sends the time listened as a usage event to the analytics service. */
export async function sendListeningTime(
  report: ListeningReport,
  send = createAnalyticsSender(),
): Promise<void> {
  if (isSilentHost(window.location.hostname, runtimeConfig.webLogHosts)) return;
  const device = await telemetryDevice.getDevice();
  await send(
    buildUsageEvent(
      LISTENING_EVENT,
      { id: LISTENING_EVENT, action: "logic", ...report },
      storedUser(),
      device,
    ),
  );
}
