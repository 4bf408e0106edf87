// The whole application with a handle on its page bus for the reader's browser tests and
// benchmark: bus events sent as the page's own features send them, and a count of the listeners
// on the bus. The bus's methods are wrapped before the application's modules load, so every
// listener the application adds or removes is counted.
import { eventBus, type BusListener } from "../../src/services/eventBus";

const listening = new Map<string, Set<BusListener>>();
const track = (add: boolean) => (name: string, listener: BusListener) => {
  const set = listening.get(name) ?? new Set();
  if (add) set.add(listener);
  else set.delete(listener);
  listening.set(name, set);
};
for (const [on, off] of [
  ["on", "off"],
  ["onSync", "offSync"],
] as const) {
  const add = eventBus[on].bind(eventBus);
  const remove = eventBus[off].bind(eventBus);
  const counted = { add: track(true), remove: track(false) };
  eventBus[on] = (name, listener) => {
    counted.add(`${on}:${name}`, listener as BusListener);
    add(name, listener);
  };
  eventBus[off] = (name, listener) => {
    counted.remove(`${on}:${name}`, listener as BusListener);
    remove(name, listener);
  };
}

const heard: { name: string; detail: unknown }[] = [];

const readerTest = {
  dispatch: (name: string, detail: unknown) => eventBus.dispatch(name, detail),
  /** Keeps every later dispatch of `name` for `heard`. */
  hear(name: string): void {
    eventBus.on(name, (event) => void heard.push({ name, detail: event.detail }));
  },
  heard: () => heard.map((entry) => ({ ...entry })),
  /** Listeners on the bus, by kind and event name, and their total. */
  listeners(): { total: number; byName: Record<string, number> } {
    const byName: Record<string, number> = {};
    let total = 0;
    for (const [name, set] of listening)
      if (set.size) {
        byName[name] = set.size;
        total += set.size;
      }
    return { total, byName };
  },
};

Object.assign(window, { readerTest });
void import("../../src/frame/main");
