// The page's podcast services: the one tracker, the notification queue, the progress store and
// the service calls, made once. Loading this module follows the service configuration and drops
// the keys an earlier version kept.
import { i18n } from "@/frame/i18n";
import { eventBus } from "@/services/eventBus";
import { httpClient } from "@/services/httpClient";
import { currentDatabaseName } from "@/store/database";
import { podcastApi, type PodcastApi } from "./api";
import { markNotEntitled } from "./entitlement";
import { reportPodcastError } from "./errors";
import { PodcastNotifications } from "./notifications";
import { ProgressStore } from "./progress";
import { installPodcastSettings } from "./settings";
import { removeLegacyKeys, sessionTaskCache, type TaskCache } from "./tasks";
import { PodcastTracker } from "./tracker";

export interface PodcastRuntime {
  api: PodcastApi;
  cache: TaskCache;
  tracker: PodcastTracker;
  notifications: PodcastNotifications;
  progress: ProgressStore;
  report: (error: unknown) => number | undefined;
  translate: (key: string, values?: object) => string;
}

installPodcastSettings();
try {
  removeLegacyKeys();
} catch {
  // storage that cannot be reached holds nothing to remove
}

let runtime: PodcastRuntime | undefined;

export function podcastRuntime(): PodcastRuntime {
  if (runtime) return runtime;
  const translate = (key: string, values?: object) => String(i18n.t(key, values as never));
  const api = podcastApi(httpClient, currentDatabaseName);
  const cache = sessionTaskCache();
  const notifications = new PodcastNotifications(currentDatabaseName);
  runtime = {
    api,
    cache,
    notifications,
    tracker: new PodcastTracker({
      api,
      cache,
      database: currentDatabaseName,
      translate,
      notify: (task, type) => notifications.add(task, type),
    }),
    progress: new ProgressStore({ database: currentDatabaseName }),
    report: (error) => reportPodcastError(error, { bus: eventBus, translate, markNotEntitled }),
    translate,
  };
  return runtime;
}

/** Starts the tracker (once); returns its stop. */
export function startPodcastTracker(): () => void {
  const { tracker } = podcastRuntime();
  tracker.start();
  return () => tracker.stop();
}
