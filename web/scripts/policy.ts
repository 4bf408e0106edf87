// The page's content security policy. The shell sends the production variant as the header of
// every document of its application scheme (the same text is built into the native side); the
// development variant is only ever sent by Vite's development server. Outside origins of frames
// and scripts are deployment settings: QV_FRAME_ORIGINS and QV_SCRIPT_ORIGINS, blank-separated,
// none by default.

function origins(variable: string): string[] {
  return (process.env[variable] ?? "").split(/\s+/).filter(Boolean);
}

function render(directives: Record<string, string[]>): string {
  return Object.entries(directives)
    .map(([name, sources]) => `${name} ${sources.join(" ")}`)
    .join("; ");
}

// The shell's application origin. WebKitGTK gives a blob: document (a book's section in a frame)
// the page's policy, but "'self'" there does not match the shell's own scheme in frame-ancestors,
// so the frame would hold an empty opaque document; naming the origin keeps it.
const shellOrigin = "quorvel-app://localhost";

function directives(development: boolean): Record<string, string[]> {
  const local = development
    ? ["http://localhost:*", "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*"]
    : [];
  return {
    "base-uri": ["'self'"],
    "connect-src": ["'self'", "https:", "wss:", "blob:", "data:", ...local],
    "default-src": ["'self'"],
    "font-src": ["'self'", "blob:", "data:", "https:"],
    "form-action": ["'none'"],
    "frame-ancestors": ["'self'", shellOrigin],
    "frame-src": ["'self'", "blob:", ...origins("QV_FRAME_ORIGINS")],
    "img-src": ["'self'", "blob:", "data:", "https:"],
    "media-src": ["'self'", "blob:", "data:", "https:"],
    "object-src": ["'none'"],
    "script-src": ["'self'", ...origins("QV_SCRIPT_ORIGINS"), ...(development ? ["'unsafe-inline'"] : [])],
    "script-src-attr": ["'none'"],
    "style-src": ["'self'", "'unsafe-inline'", "blob:", "https:"],
    "worker-src": ["'self'", "blob:"],
  };
}

export function productionPolicy(): string {
  return render(directives(false));
}

export function developmentPolicy(): string {
  return render(directives(true));
}
