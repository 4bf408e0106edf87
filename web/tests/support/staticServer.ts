// A loopback server of the built application (web/dist) for the Chromium tests: 127.0.0.1, a
// port of the system's choosing, the production content security policy on every answer, and
// index.html for any path that is not a file (the application routes on its own).
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { productionPolicy } from "../../scripts/policy";

export const distDir = resolve(import.meta.dirname, "../../dist");

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
  ".wasm": "application/wasm",
  ".bcmap": "application/octet-stream",
  ".pfb": "application/octet-stream",
};

export interface StaticServerOptions {
  root?: string;
  // Paths (with their query) answered with a 503 instead of their file.
  refuse?: (path: string) => boolean;
  // Extra files served before the built ones, by path (typed by extension): a test's own pages
  // under the same policy.
  pages?: Record<string, string>;
}

export interface StaticServer {
  origin: string;
  // Every path asked for, in order.
  requests: string[];
  close(): Promise<void>;
}

function fileFor(root: string, pathname: string): string | undefined {
  const decoded = decodeURIComponent(pathname);
  const candidate = normalize(join(root, decoded));
  if (!candidate.startsWith(root)) return undefined;
  return existsSync(candidate) && statSync(candidate).isFile() ? candidate : undefined;
}

export async function startStaticServer(options: StaticServerOptions = {}): Promise<StaticServer> {
  const root = options.root ?? distDir;
  if (!existsSync(join(root, "index.html")))
    throw new Error(`${root}/index.html is missing: build the web app first`);
  const policy = productionPolicy();
  const requests: string[] = [];
  const server: Server = createServer((request, response) => {
    const path = request.url ?? "/";
    requests.push(path);
    const pathname = new URL(path, "http://127.0.0.1").pathname;
    response.setHeader("Content-Security-Policy", policy);
    response.setHeader("Cache-Control", "no-store");
    if (options.refuse?.(path)) {
      response.writeHead(503, { "Content-Type": "text/plain" }).end("refused by the test");
      return;
    }
    const page = options.pages?.[pathname];
    if (page !== undefined) {
      response.writeHead(200, { "Content-Type": types[extname(pathname)] ?? types[".html"] }).end(page);
      return;
    }
    const file = fileFor(root, pathname) ?? (extname(pathname) ? undefined : join(root, "index.html"));
    if (!file) {
      response.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
      return;
    }
    response.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  await new Promise<void>((resolveListen) => server.listen(0, "127.0.0.1", resolveListen));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise<void>((resolveClose) => {
        server.closeAllConnections();
        server.close(() => resolveClose());
      }),
  };
}
