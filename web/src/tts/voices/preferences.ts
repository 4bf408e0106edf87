// Favourite and recently used voices, per user: an account's lists live at the account service,
// a guest's in the app service's voice preferences. Each list is loaded at most once per 5 s
// unless forced, one request at a time; a toggle runs once per key at a time; a voice starting to
// play is reported as recent at most once per 1.5 s per key. Local changes are applied one after
// another. On sign-in the guest's lists are posted to the account, and only the parts whose
// request failed are kept locally.
import { create } from "zustand";
import { logger } from "@/log";
import { apiBase } from "@/services/config";
import { GUEST_DATABASE, currentUserDatabase, getGuestAppService } from "@/services/appServiceFactory";
import { httpClient, type Envelope } from "@/services/httpClient";
import { entryKey, type PreferenceEntry } from "./shape";

export const LIST_RELOAD_MS = 5_000;
export const RECENT_THROTTLE_MS = 1_500;
export const GUEST_RECENT_LIMIT = 20;
export const RECENT_PATH = "/users/v2/voices/recent";
export const FAVORITES_PATH = "/users/v2/voices/favorites";

export type ListKind = "favorites" | "recent";
type VoiceRef = Pick<PreferenceEntry, "voiceId" | "voiceType">;

export interface LocalPreferences {
  favorites: unknown[];
  recent: unknown[];
}

export interface PreferenceDeps {
  user(): string;
  get(path: string): Promise<unknown>;
  post(path: string, body: unknown): Promise<unknown>;
  remove(path: string): Promise<unknown>;
  loadLocal(): Promise<LocalPreferences>;
  saveLocal(preferences: LocalPreferences): Promise<void>;
  now(): number;
}

export interface PreferenceState {
  user: string;
  favorites: PreferenceEntry[];
  recent: PreferenceEntry[];
}

/** Entries from an answer: a list, or an envelope's list, of {voiceId, voiceType[, addedAt]}. */
export function asEntries(value: unknown): PreferenceEntry[] {
  const raw = Array.isArray(value)
    ? value
    : Array.isArray((value as Envelope | null)?.data)
      ? ((value as Envelope).data as unknown[])
      : [];
  return raw.flatMap((item) => {
    const record = item as Record<string, unknown> | null;
    if (!record || (typeof record.voiceId !== "string" && typeof record.voiceId !== "number")) return [];
    if (typeof record.voiceType !== "string" || !record.voiceType) return [];
    const addedAt = Number(record.addedAt);
    return [
      {
        voiceId: String(record.voiceId),
        voiceType: record.voiceType,
        addedAt: Number.isFinite(addedAt) ? addedAt : 0,
      },
    ];
  });
}

const refOf = (key: string): VoiceRef => {
  const at = key.indexOf(":");
  return { voiceType: key.slice(0, at), voiceId: key.slice(at + 1) };
};

export class VoicePreferences {
  readonly store = create<PreferenceState>()(() => ({ user: "", favorites: [], recent: [] }));
  private loadedAt: Record<ListKind, number> = { favorites: -Infinity, recent: -Infinity };
  private loading: Partial<Record<ListKind, Promise<void>>> = {};
  private readonly toggling = new Set<string>();
  private readonly reportedAt = new Map<string, number>();
  private localChain: Promise<unknown> = Promise.resolve();
  private migrating: Promise<void> | null = null;

  constructor(private readonly deps: PreferenceDeps) {}

  get isGuest(): boolean {
    return this.deps.user() === GUEST_DATABASE;
  }

  /**
   * Resets the lists when the user changed; an account coming in posts what the guest kept (after
   * a sign-in; nothing is left once posted).
   */
  private async followUser(): Promise<void> {
    const user = this.deps.user();
    const before = this.store.getState().user;
    if (user === before) return this.migrating ?? undefined;
    this.store.setState({ user, favorites: [], recent: [] });
    this.loadedAt = { favorites: -Infinity, recent: -Infinity };
    this.loading = {};
    this.reportedAt.clear();
    if (user !== GUEST_DATABASE) {
      this.migrating = this.postGuestLists().finally(() => (this.migrating = null));
      return this.migrating;
    }
  }

  /** Applies one local change after the ones before it. */
  private editLocal(edit: (preferences: LocalPreferences) => LocalPreferences): Promise<LocalPreferences> {
    const step = this.localChain.then(async () => {
      const next = edit(await this.deps.loadLocal());
      await this.deps.saveLocal(next);
      return next;
    });
    this.localChain = step.catch(() => undefined);
    return step;
  }

  private showLocal(preferences: LocalPreferences): void {
    if (!this.isGuest) return;
    this.store.setState({
      favorites: asEntries(preferences.favorites),
      recent: asEntries(preferences.recent),
    });
  }

  /** Loads both lists (each at most once per 5 s unless forced). */
  async load(force = false): Promise<void> {
    await this.followUser();
    await Promise.all([this.loadList("favorites", force), this.loadList("recent", force)]);
  }

  private loadList(kind: ListKind, force: boolean): Promise<void> {
    const running = this.loading[kind];
    if (running) return running;
    const now = this.deps.now();
    if (!force && now - this.loadedAt[kind] < LIST_RELOAD_MS) return Promise.resolve();
    this.loadedAt[kind] = now;
    const user = this.deps.user();
    const request = (async () => {
      if (this.isGuest) {
        const local = await this.deps.loadLocal();
        if (this.deps.user() === user) this.store.setState({ [kind]: asEntries(local[kind]) });
        return;
      }
      const answer = await this.deps.get(kind === "favorites" ? FAVORITES_PATH : RECENT_PATH);
      if (this.deps.user() === user) this.store.setState({ [kind]: asEntries(answer) });
    })()
      .catch((error: unknown) => logger.warn("tts.voices.preferences_load_failed", { kind, error }))
      .finally(() => {
        if (this.loading[kind] === request) delete this.loading[kind];
      });
    this.loading[kind] = request;
    return request;
  }

  isFavorite(key: string): boolean {
    return this.store.getState().favorites.some((entry) => entryKey(entry) === key);
  }

  /** Adds or removes a favourite; resolves what happened ("busy": a toggle of the key runs). */
  async toggleFavorite(key: string): Promise<"added" | "removed" | "busy" | "failed"> {
    if (this.toggling.has(key)) return "busy";
    this.toggling.add(key);
    try {
      await this.followUser();
      const removing = this.isFavorite(key);
      const ref = refOf(key);
      if (this.isGuest) {
        const next = await this.editLocal((local) => {
          const rest = asEntries(local.favorites).filter((entry) => entryKey(entry) !== key);
          return {
            ...local,
            favorites: removing ? rest : [{ ...ref, addedAt: this.deps.now() }, ...rest],
          };
        });
        this.showLocal(next);
      } else {
        if (removing)
          await this.deps.remove(
            `${FAVORITES_PATH}/${encodeURIComponent(ref.voiceType)}/${encodeURIComponent(ref.voiceId)}`,
          );
        else await this.deps.post(FAVORITES_PATH, { voices: [ref] });
        const rest = this.store.getState().favorites.filter((entry) => entryKey(entry) !== key);
        this.store.setState({
          favorites: removing ? rest : [{ ...ref, addedAt: this.deps.now() }, ...rest],
        });
      }
      return removing ? "removed" : "added";
    } catch (error) {
      logger.warn("tts.voices.favorite_failed", { error });
      return "failed";
    } finally {
      this.toggling.delete(key);
    }
  }

  /** A voice started playing: reported as recent at most once per 1.5 s per key. */
  async reportRecent(key: string | undefined): Promise<boolean> {
    if (!key) return false;
    await this.followUser().catch(() => undefined);
    const now = this.deps.now();
    if (now - (this.reportedAt.get(key) ?? -Infinity) < RECENT_THROTTLE_MS) return false;
    this.reportedAt.set(key, now);
    try {
      const ref = refOf(key);
      if (this.isGuest) {
        const next = await this.editLocal((local) => ({
          ...local,
          recent: [
            { ...ref, addedAt: now },
            ...asEntries(local.recent).filter((entry) => entryKey(entry) !== key),
          ].slice(0, GUEST_RECENT_LIMIT),
        }));
        this.showLocal(next);
      } else {
        await this.deps.post(RECENT_PATH, { voices: [ref] });
        this.loadedAt.recent = -Infinity;
      }
      return true;
    } catch (error) {
      logger.warn("tts.voices.recent_failed", { error });
      return false;
    }
  }

  /**
   * A guest's entries whose voice no longer exists are removed. The caller vouches that the lists
   * behind `exists` were loaded whole (code 0): a failed list must never be taken as empty.
   */
  async pruneGuest(exists: (key: string) => boolean): Promise<void> {
    await this.followUser();
    if (!this.isGuest) return;
    const next = await this.editLocal((local) => {
      const keep = (list: unknown[]) => asEntries(list).filter((entry) => exists(entryKey(entry)));
      return { favorites: keep(local.favorites), recent: keep(local.recent) };
    });
    this.showLocal(next);
  }

  /** Posts the guest's lists to the account, one request each; a failed part stays local. */
  private async postGuestLists(): Promise<void> {
    let local: LocalPreferences;
    try {
      local = await this.deps.loadLocal();
    } catch (error) {
      logger.warn("tts.voices.guest_lists_unreadable", { error });
      return;
    }
    const send = async (kind: ListKind) => {
      const entries = asEntries(local[kind]);
      if (!entries.length) return true;
      try {
        await this.deps.post(kind === "favorites" ? FAVORITES_PATH : RECENT_PATH, {
          voices: entries.map(({ voiceId, voiceType }) => ({ voiceId, voiceType })),
        });
        return true;
      } catch (error) {
        logger.warn("tts.voices.guest_lists_post_failed", { kind, error });
        return false;
      }
    };
    const [favorites, recent] = await Promise.all([send("favorites"), send("recent")]);
    await this.editLocal((now) => ({
      favorites: favorites ? [] : now.favorites,
      recent: recent ? [] : now.recent,
    })).catch((error: unknown) => logger.warn("tts.voices.guest_lists_save_failed", { error }));
  }
}

interface GuestPreferenceService {
  loadVoicePreferences(): Promise<LocalPreferences>;
  saveVoicePreferences(preferences: LocalPreferences): Promise<void>;
}

const guestService = () => getGuestAppService<GuestPreferenceService & { database: string }>();

let shared: VoicePreferences | null = null;

/** The page's preferences over the account service and the guest's app service. */
export function voicePreferences(): VoicePreferences {
  shared ??= new VoicePreferences({
    user: currentUserDatabase,
    get: (path) => httpClient.get(`${apiBase}${path}`),
    post: (path, body) => httpClient.post(`${apiBase}${path}`, body),
    remove: (path) => httpClient.delete(`${apiBase}${path}`),
    loadLocal: async () => (await guestService()).loadVoicePreferences(),
    saveLocal: async (preferences) => (await guestService()).saveVoicePreferences(preferences),
    now: Date.now,
  });
  return shared;
}
