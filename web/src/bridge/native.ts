// The raw command call, the desktop test and event listening: the only doors from the page to
// the shell. The shell's page-side primitives (src/platform/gtk/bridge.js) define
// `window.__QUORVEL_NATIVE__` before any page script runs; in a plain browser it is absent.

/** The primitives the shell defines on `window.__QUORVEL_NATIVE__`. */
export interface NativePrimitives {
  /** Resolves with the result as JSON text, or an ArrayBuffer for byte results; rejects with
   * the command's error value unchanged (a {code, message, retryable} object or a text). */
  call(command: string, argsJsonText: string): Promise<string | ArrayBuffer>;
  /** Resolves with an unlisten function; the handler gets the payload's JSON text. */
  listen(event: string, handler: (payloadJsonText: string, event: string) => void): Promise<() => void>;
  /** The bytes of a binary result. */
  fetchBinary(command: string, argsJsonText: string): Promise<ArrayBuffer>;
}

declare global {
  interface Window {
    __QUORVEL_NATIVE__?: NativePrimitives;
  }
}

/** The error value of every native operation and command. */
export interface NativeError {
  code: string;
  message: string;
  retryable: boolean;
}

/** Arguments of a command: an object, or (passed through untraced) an array or bytes. */
export type NativeArgs = Record<string, unknown> | readonly unknown[] | ArrayBuffer | ArrayBufferView;

export interface InvokeOptions {
  /** Always resolve with the result's bytes (an ArrayBuffer), through the binary channel. */
  binary?: boolean;
}

/** A broadcast event as handlers receive it; the application's events carry their payload in `payload`. */
export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type NativeEventHandler<T = unknown> = (event: NativeEvent<T>) => void;
export type Unlisten = () => void;

/** Code of the error `invokeNative` rejects with outside the shell. */
export const DESKTOP_SHELL_UNAVAILABLE = "DESKTOP_SHELL_UNAVAILABLE";

/** The shell's primitives, or undefined in a plain browser. */
export function nativePrimitives(): NativePrimitives | undefined {
  if (typeof window === "undefined") return undefined;
  const native = window.__QUORVEL_NATIVE__;
  return native && typeof native.call === "function" ? native : undefined;
}

/** True when the page runs inside the desktop shell. */
export function isDesktopShell(): boolean {
  return nativePrimitives() !== undefined;
}

/** True for a {code, message, retryable}-shaped error value with a text code. */
export function isNativeError(value: unknown): value is NativeError {
  return (
    typeof value === "object" && value !== null && typeof (value as { code?: unknown }).code === "string"
  );
}

/** The error's `code` when it is a text, else undefined. */
export function errorCode(value: unknown): string | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const code = (value as { code?: unknown }).code;
  return typeof code === "string" ? code : undefined;
}

function unavailable(command: string): Error & NativeError {
  return Object.assign(new Error(`The desktop shell is not available for ${command}.`), {
    code: DESKTOP_SHELL_UNAVAILABLE,
    retryable: false,
  });
}

function isBytes(value: unknown): value is ArrayBuffer | ArrayBufferView {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

/** The JSON text of a command's arguments (none: "{}"; bytes: the list of their values). */
export function argsJsonText(args: NativeArgs | undefined | null): string {
  if (args === undefined || args === null) return "{}";
  if (isBytes(args)) {
    const view =
      args instanceof ArrayBuffer
        ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return JSON.stringify(Array.from(view));
  }
  return JSON.stringify(args);
}

/** True when the argument is bytes or an array (the wrapper passes those through untraced). */
export function isPassThroughArgs(args: unknown): boolean {
  return isBytes(args) || Array.isArray(args);
}

function parseResult(result: string | ArrayBuffer): unknown {
  if (result instanceof ArrayBuffer) return result;
  if (typeof result !== "string") return result;
  if (result === "") return null;
  return JSON.parse(result);
}

/**
 * The shell's command call: resolves with the command's JSON result (raw bytes for binary
 * results) or rejects with its error value unchanged. Outside the shell it rejects with an
 * error whose code is "DESKTOP_SHELL_UNAVAILABLE".
 */
export function invokeNative<T = unknown>(
  command: string,
  args?: NativeArgs | null,
  options?: InvokeOptions,
): Promise<T> {
  let text: string;
  try {
    text = argsJsonText(args);
  } catch (error) {
    return Promise.reject(error);
  }
  return invokeNativeText<T>(command, text, options);
}

/** `invokeNative` with the arguments already as JSON text. */
export function invokeNativeText<T = unknown>(
  command: string,
  argsText: string,
  options?: InvokeOptions,
): Promise<T> {
  const native = nativePrimitives();
  if (!native) return Promise.reject(unavailable(command));
  if (options?.binary) {
    return new Promise<ArrayBuffer>((resolve) =>
      resolve(native.fetchBinary(command, argsText)),
    ) as Promise<T>;
  }
  return new Promise<string | ArrayBuffer>((resolve) => resolve(native.call(command, argsText))).then(
    (result) => parseResult(result) as T,
  );
}

function parsePayload(text: unknown): unknown {
  if (typeof text !== "string") return text ?? null;
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/**
 * Registers a handler for a broadcast event and resolves with an unlisten function (safe to
 * call more than once). `target` (any window, or a window label) is accepted for the callers'
 * sake; the shell broadcasts to every page. Outside the shell nothing is registered.
 */
export function listenNative<T = unknown>(
  event: string,
  handler: NativeEventHandler<T>,
  _target?: string,
): Promise<Unlisten> {
  const native = nativePrimitives();
  if (!native) return Promise.resolve(() => {});
  const deliver = (payloadText: string, name: string) => {
    try {
      handler({ event: typeof name === "string" ? name : event, payload: parsePayload(payloadText) as T });
    } catch (error) {
      console.error(error);
    }
  };
  return new Promise<() => void>((resolve) => resolve(native.listen(event, deliver))).then((unlisten) => {
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      try {
        unlisten();
      } catch (error) {
        console.error(error);
      }
    };
  });
}

/** Like `listenNative`, for one delivery: unlistens before calling the handler. */
export function listenNativeOnce<T = unknown>(
  event: string,
  handler: NativeEventHandler<T>,
  target?: string,
): Promise<Unlisten> {
  let fired = false;
  let unlisten: Unlisten | undefined;
  return listenNative<T>(
    event,
    (delivered) => {
      if (fired) return;
      fired = true;
      unlisten?.();
      handler(delivered);
    },
    target,
  ).then((stop) => {
    unlisten = stop;
    if (fired) stop();
    return stop;
  });
}
