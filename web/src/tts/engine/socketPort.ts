// The engine's only contact with the WebSocket API, so that tests can put a fake (or a Node
// client) in its place.

export interface SpeechSocket {
  readonly readyState: number;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: { code: number; reason: string; wasClean: boolean }) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

export type WebSocketFactory = (url: string) => SpeechSocket;

export const SOCKET_OPEN = 1;

export const browserWebSocketFactory: WebSocketFactory = (url) =>
  new WebSocket(url) as unknown as SpeechSocket;

/** Detaches the handlers and closes the socket; a socket that is already gone is left alone. */
export function discardSocket(socket: SpeechSocket | null | undefined): void {
  if (!socket) return;
  socket.onopen = null;
  socket.onmessage = null;
  socket.onerror = null;
  socket.onclose = null;
  try {
    socket.close();
  } catch {
    // Closing a socket that failed to open may throw; it is gone either way.
  }
}
