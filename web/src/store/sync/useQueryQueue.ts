// Polls a query: each call starts `delay` ms after the previous one settled, while a user is
// signed in and the query was not stopped.
import { useEffect, useMemo } from "react";
import { currentDatabaseName } from "../database";
import { GUEST_DATABASE } from "../types";

export interface QueryQueueOptions<P> {
  api: (params: P, signal: AbortSignal) => Promise<unknown>;
  delay?: number;
  isSignedIn?: () => boolean;
}

const signedIn = () => currentDatabaseName() !== GUEST_DATABASE;

export function createQueryQueue<P>({ api, delay = 2_000, isSignedIn = signedIn }: QueryQueueOptions<P>) {
  let controller: AbortController | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = true;

  const stopQuery = () => {
    if (stopped) return;
    stopped = true;
    controller?.abort();
    clearTimeout(timer);
  };

  const startQuery = (params: () => P) => {
    stopQuery();
    stopped = false;
    const own = new AbortController();
    controller = own;
    const run = () => {
      void api(params(), own.signal)
        .catch(() => undefined)
        .then(() => {
          if (stopped || own.signal.aborted || !isSignedIn()) return;
          timer = setTimeout(run, delay);
        });
    };
    run();
  };

  return { startQuery, stopQuery };
}

/** The queue of a component; a new `api` (keep it stable) stops the old queue. */
export function useQueryQueue<P>({ api, delay, isSignedIn }: QueryQueueOptions<P>) {
  const queue = useMemo(
    () =>
      createQueryQueue<P>({
        api,
        ...(delay === undefined ? {} : { delay }),
        ...(isSignedIn === undefined ? {} : { isSignedIn }),
      }),
    [api, delay, isSignedIn],
  );
  useEffect(() => () => queue.stopQuery(), [queue]);
  return queue;
}
