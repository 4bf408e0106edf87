// The service-access test page: the HTTP layer's public face, driven by browser tests through
// `window.servicesTest`. Results cross to the test as plain values.
import { authenticatedFetch, httpClient, PlatformEventSource, type SseMessage } from "../../src/services";

interface Failure {
  code?: unknown;
  name?: unknown;
  message?: unknown;
}

function failure(error: unknown): { error: Failure } {
  const { code, name, message } = (error ?? {}) as Failure;
  return { error: { code, name, message: message ?? String(error) } };
}

const api = {
  async fetch(path: string, init?: RequestInit) {
    try {
      const response = await authenticatedFetch(path, init);
      return { status: response.status, body: await response.text() };
    } catch (error) {
      return failure(error);
    }
  },
  async fetchBytes(path: string, init?: RequestInit) {
    try {
      const response = await authenticatedFetch(path, init);
      const reader = response.body!.getReader();
      let total = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return { status: response.status, bytes: total };
        total += value.byteLength;
      }
    } catch (error) {
      return failure(error);
    }
  },
  async get(path: string) {
    try {
      return { value: await httpClient.get(path, { silent: true }) };
    } catch (error) {
      return failure(error);
    }
  },
  events(path: string): Promise<{ events: SseMessage[]; error: Failure }> {
    return new Promise((resolve) => {
      const events: SseMessage[] = [];
      const source = new PlatformEventSource(path, {
        onEvent: (event) => {
          if (event instanceof MessageEvent)
            events.push({ type: event.type, data: event.data, lastEventId: event.lastEventId });
        },
      });
      source.onerror = (event) => resolve({ events, error: failure(event.cause).error });
    });
  },
};

(window as unknown as { servicesTest: typeof api }).servicesTest = api;
