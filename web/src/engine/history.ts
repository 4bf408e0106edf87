// Navigation history: a list of states and a cursor, with "popstate" and "index-change".

export type HistoryState = unknown;

const fractionOf = (state: HistoryState): number | undefined =>
  typeof state === "object" && state !== null && "fraction" in state
    ? (state as { fraction: number }).fraction
    : undefined;

export class NavigationHistory extends EventTarget {
  #states: HistoryState[] = [];
  #index = -1;

  get index(): number {
    return this.#index;
  }

  get states(): readonly HistoryState[] {
    return this.#states;
  }

  pushState(state: HistoryState): void {
    const current = this.#states[this.#index];
    if (this.#index >= 0) {
      if (current === state) return;
      const fraction = fractionOf(state);
      if (fraction !== undefined && fraction === fractionOf(current)) return;
    }
    this.#states = [...this.#states.slice(0, this.#index + 1), state];
    this.#index = this.#states.length - 1;
    this.dispatchEvent(new Event("index-change"));
  }

  replaceState(state: HistoryState): void {
    if (this.#index < 0) return;
    this.#states[this.#index] = state;
  }

  back(): void {
    if (!this.canGoBack) return;
    this.#move(-1);
  }

  forward(): void {
    if (!this.canGoForward) return;
    this.#move(1);
  }

  #move(by: number): void {
    this.#index += by;
    this.dispatchEvent(new CustomEvent("popstate", { detail: { state: this.#states[this.#index] } }));
    this.dispatchEvent(new Event("index-change"));
  }

  get canGoBack(): boolean {
    return this.#index > 0;
  }

  get canGoForward(): boolean {
    return this.#index < this.#states.length - 1;
  }

  clear(): void {
    this.#states = [];
    this.#index = -1;
  }
}
