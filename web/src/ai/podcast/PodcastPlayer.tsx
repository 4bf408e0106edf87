// The full-screen player: cover, title, subtitles (one line large, or the whole transcript with the
// current line centred), and the controls. Its rules live in PlayerSession and SegmentPlayer.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import { openReader } from "@/frame/navigation/navigate";
import { readerFacade } from "@/reader/facade";
import { currentDatabaseName } from "@/store/database";
import { claimAudioFocus, registerAudioFocus } from "@/tts/controller/audioFocus";
import { loadVoiceLists, useVoiceStore } from "@/tts/voices/store";
import { podcastRuntime } from "./install";
import { sourceBookKey, speakerRows } from "./playerParts";
import { resumePosition } from "./segments";
import { PlayerSession } from "./session";
import { currentLineIndex, subtitleLines } from "./subtitles";
import { Transcript } from "./Transcript";
import { webUrl, type PodcastTask } from "./types";
import "./podcast.css";

export const PLAYER_FOCUS_KEY = "ai-podcast-player";
export const CLOSING_MS = 620;
export const MODE_FADE_MS = 150;
export const SUBTITLE_MODE_KEY = "podcastSubtitleMode";
export const RATE_KEY = "podcastRate";
const RATES = [0.8, 1, 1.2, 1.5, 2];

type SubtitleMode = "focus" | "transcript";

const storedMode = (): SubtitleMode =>
  getLocalCacheItem(SUBTITLE_MODE_KEY) === "transcript" ? "transcript" : "focus";
const storedRate = (): number => {
  const rate = Number(getLocalCacheItem(RATE_KEY));
  return Number.isFinite(rate) && rate > 0 ? rate : 1;
};

function clock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1_000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
}

export function PodcastPlayer({ task, onClosed }: { task: PodcastTask; onClosed: () => void }) {
  const [session, setSession] = useState<PlayerSession | null>(null);
  const [closing, setClosing] = useState(false);
  const [, setVersion] = useState(0);
  const closedRef = useRef(false);
  const onClosedRef = useRef(onClosed);
  const closeRef = useRef<() => void>(() => undefined);
  useEffect(() => {
    onClosedRef.current = onClosed;
  }, [onClosed]);

  // One session per mount (made in the effect, so a second mount makes its own).
  useEffect(() => {
    const runtime = podcastRuntime();
    const close = () => {
      if (closedRef.current) return;
      closedRef.current = true;
      made.close();
      setClosing(true);
      setTimeout(() => onClosedRef.current(), CLOSING_MS);
    };
    const made = new PlayerSession(task, {
      api: runtime.api,
      progress: runtime.progress,
      cache: runtime.cache,
      database: currentDatabaseName,
      report: runtime.report,
      close,
      onChange: () => setVersion((value) => value + 1),
    });
    claimAudioFocus(PLAYER_FOCUS_KEY);
    const release = registerAudioFocus(PLAYER_FOCUS_KEY, () => made.player.pause());
    made.player.setRate(storedRate());
    setSession(made);
    void loadVoiceLists();
    void made.open();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    window.addEventListener("keydown", onKey);
    closeRef.current = close;
    return () => {
      release();
      window.removeEventListener("keydown", onKey);
      made.close();
    };
    // One session per opened podcast.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [task.localId]);
  if (!session) return null;
  return <PlayerView session={session} task={task} closing={closing} close={() => closeRef.current()} />;
}

/** Opens the podcast's book in the reader, closing the player that covers it. */
function openBook(bookId: string | undefined, close: () => void): void {
  let library: Parameters<typeof sourceBookKey>[1] = [];
  try {
    library = readerFacade().library.get();
  } catch {
    // no shelf loaded: the book opens by its id
  }
  const key = sourceBookKey(bookId, library);
  if (!key) return;
  close();
  openReader(key);
}

function PlayerView({
  session,
  task,
  closing,
  close,
}: {
  session: PlayerSession;
  task: PodcastTask;
  closing: boolean;
  close: () => void;
}) {
  const { t } = useTranslation();
  const [mode, setMode] = useState<SubtitleMode>(storedMode);
  const [fading, setFading] = useState(false);
  const [rate, setRate] = useState(storedRate);
  const [, tick] = useState(0);
  const voices = useVoiceStore((s) => s.edgeVoices);
  const speakers = useMemo(() => speakerRows(session.speakers, voices), [session.speakers, voices]);

  const playing = session.phase === "playing";
  useEffect(() => {
    if (!playing) return;
    const timer = setInterval(() => tick((value) => value + 1), 250);
    return () => clearInterval(timer);
  }, [playing]);

  const follow = session.follow;
  const lines = useMemo(() => subtitleLines(follow.segments), [follow.segments]);
  const time = session.player.currentTimeMs;
  const segmentIndex = follow.segments[session.player.segmentPosition]?.segmentIndex ?? 0;
  const current = currentLineIndex(lines, time, segmentIndex);
  const duration = Math.max(follow.durationMs, 1);

  const seekTo = (ms: number) => {
    const target = resumePosition(follow.segments, Math.min(Math.max(ms, 0), duration));
    session.player.seek(target.segmentPosition, target.segmentOffsetMs);
  };
  const switchMode = () => {
    setFading(true);
    setTimeout(() => {
      const next = mode === "focus" ? "transcript" : "focus";
      setMode(next);
      setLocalCacheItems({ [SUBTITLE_MODE_KEY]: next });
      setFading(false);
    }, MODE_FADE_MS);
  };
  const nextRate = () => {
    const next = RATES[(RATES.indexOf(rate) + 1) % RATES.length] ?? 1;
    setRate(next);
    setLocalCacheItems({ [RATE_KEY]: next });
    session.player.setRate(next);
  };
  const loading = !session.loaded || session.phase === "loading";
  const cover = webUrl(follow.coverUrl);
  const minutes = Math.max(1, Math.round(follow.durationMs / 60_000));

  return (
    <div
      className={`podcast-player${closing ? " podcast-player-closing" : ""}`}
      data-testid="podcast-player"
      data-phase={session.phase}
      data-segment={session.player.segmentPosition}
      role="dialog"
      aria-label={follow.title ?? task.title}
    >
      <div className="podcast-player-head">
        <button type="button" className="podcast-player-close" aria-label="close" onClick={close}>
          ×
        </button>
      </div>
      <div className="podcast-player-main">
        {cover ? (
          <img className="podcast-player-cover" src={cover} alt="" />
        ) : (
          <div className="podcast-player-cover" />
        )}
        <h2 className="podcast-player-title" data-testid="podcast-player-title">
          {follow.title ?? task.title}
        </h2>
        {speakers.length ? (
          <ul className="podcast-speakers" data-testid="podcast-speakers">
            {speakers.map((speaker) => (
              <li
                key={speaker.key}
                className="podcast-speaker"
                data-testid="podcast-speaker"
                data-role={speaker.role}
              >
                {speaker.avatar ? (
                  <img src={speaker.avatar} alt="" />
                ) : (
                  <span className="podcast-speaker-avatar" />
                )}
                <span className="podcast-speaker-name">{speaker.name}</span>
              </li>
            ))}
          </ul>
        ) : null}
        {task.sourceBookTitle ? (
          <button
            type="button"
            className="podcast-player-book"
            data-testid="podcast-player-book"
            onClick={() => openBook(task.bookId, close)}
          >
            {t("ai_podcast_based_on_book")} {task.sourceBookTitle}
          </button>
        ) : null}
        <div
          className={`podcast-subtitles podcast-subtitles-${mode}${fading ? " podcast-subtitles-fading" : ""}`}
          data-testid="podcast-subtitles"
          onClick={switchMode}
        >
          {mode === "focus" ? (
            <div className="podcast-line podcast-line-current">{lines[current]?.text ?? ""}</div>
          ) : (
            <Transcript lines={lines} current={current} />
          )}
        </div>
      </div>
      <div className="podcast-player-controls">
        <div
          className="podcast-progress"
          data-testid="podcast-progress"
          onClick={(event) => {
            const box = event.currentTarget.getBoundingClientRect();
            if (box.width > 0) seekTo(((event.clientX - box.left) / box.width) * duration);
          }}
        >
          <div
            className="podcast-progress-done"
            style={{ width: `${Math.min(100, (time / duration) * 100)}%` }}
          />
        </div>
        <div className="podcast-times">
          <span data-testid="podcast-time">{clock(time)}</span>
          <span>
            {session.generating ? t("ai_podcast_generating") : t("ai_podcast_duration_approx", { minutes })}
          </span>
        </div>
        <div className="podcast-buttons">
          <button
            type="button"
            aria-label="previous"
            disabled={loading || current <= 0}
            onClick={() => seekTo(lines[current - 1]!.startMs)}
          >
            ⏮
          </button>
          <button
            type="button"
            data-testid="podcast-play"
            aria-label={playing ? "pause" : t("ai_podcast_play")}
            disabled={!session.loaded}
            onClick={() => (playing ? session.player.pause() : void session.player.play())}
          >
            {playing ? "⏸" : "▶"}
          </button>
          <button
            type="button"
            aria-label="next"
            disabled={loading || current < 0 || current >= lines.length - 1}
            onClick={() => seekTo(lines[current + 1]!.startMs)}
          >
            ⏭
          </button>
          <button type="button" className="podcast-rate" onClick={nextRate}>
            {`${rate.toFixed(1)}x`}
          </button>
        </div>
      </div>
    </div>
  );
}
