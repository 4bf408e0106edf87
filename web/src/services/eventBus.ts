// The page-wide event bus: asynchronous listeners awaited one after the other in registration
// order, and synchronous ones that answer whether any of them took the event.

export type BusListener<T = unknown> = (event: CustomEvent<T>) => unknown;
export type SyncBusListener<T = unknown> = (event: CustomEvent<T>) => unknown;

function table(): Map<string, BusListener[]> {
  return new Map();
}

function add(listeners: Map<string, BusListener[]>, name: string, listener: BusListener): void {
  const list = listeners.get(name) ?? [];
  if (!list.includes(listener)) list.push(listener);
  listeners.set(name, list);
}

function remove(listeners: Map<string, BusListener[]>, name: string, listener: BusListener): void {
  const list = listeners.get(name);
  if (!list) return;
  const at = list.indexOf(listener);
  if (at >= 0) list.splice(at, 1);
}

export interface EventBus {
  on<T = unknown>(name: string, listener: BusListener<T>): void;
  off<T = unknown>(name: string, listener: BusListener<T>): void;
  /** Awaits each listener in turn; one that throws stops the dispatch and rejects it. */
  dispatch<T = unknown>(name: string, detail?: T): Promise<void>;
  onSync<T = unknown>(name: string, listener: SyncBusListener<T>): void;
  offSync<T = unknown>(name: string, listener: SyncBusListener<T>): void;
  /** True as soon as one listener returns a true value (the rest are not called). */
  dispatchSync<T = unknown>(name: string, detail?: T): boolean;
}

export function createEventBus(): EventBus {
  const asyncListeners = table();
  const syncListeners = table();
  return {
    on: (name, listener) => add(asyncListeners, name, listener as BusListener),
    off: (name, listener) => remove(asyncListeners, name, listener as BusListener),
    async dispatch(name, detail) {
      for (const listener of [...(asyncListeners.get(name) ?? [])]) {
        await listener(new CustomEvent(name, { detail }));
      }
    },
    onSync: (name, listener) => add(syncListeners, name, listener as BusListener),
    offSync: (name, listener) => remove(syncListeners, name, listener as BusListener),
    dispatchSync(name, detail) {
      for (const listener of [...(syncListeners.get(name) ?? [])]) {
        if (listener(new CustomEvent(name, { detail }))) return true;
      }
      return false;
    },
  };
}

export const eventBus: EventBus = createEventBus();

/** The events of the service and account pages. */
export const BUS_EVENTS = Object.freeze({
  globalUserChange: "globalUserChange",
  globalMessage: "globalMessage",
  globalLogout: "globalLogout",
  syncBooks: "syncBooks",
  importFinal: "importFinal",
  libraryPull: "libraryPull",
  libraryPush: "libraryPush",
  /** The guest's chat messages were copied into the signed-in account: {`bookIds`, the records'
   *  keys that gained messages}. */
  guestChatRecordsMigrated: "guestChatRecordsMigrated",
});

/** A toast request of "globalMessage". */
export interface GlobalMessage {
  msgType: "success" | "info" | "warning" | "error" | "loading" | "open" | "destroy";
  content?: string;
  key?: string;
  duration?: number;
}
