// A loopback file server for remote book files: 127.0.0.1 on a port of the system's choosing,
// HEAD with "content-length", single byte ranges ("bytes=a-b", "bytes=a-", "bytes=-n") answered
// with 206, and counts of the requests and bytes it served. Files are registered by path.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";

export interface ServedRequest {
  method: string;
  path: string;
  range: string | null;
  cookie: string | null;
  bytes: number;
}

export interface FileServer {
  origin: string;
  url(path: string): string;
  put(path: string, bytes: Uint8Array, headers?: Record<string, string>): void;
  requests: ServedRequest[];
  /** Body bytes sent, over all requests. */
  bytesServed(): number;
  reset(): void;
  close(): Promise<void>;
}

function parseRange(header: string, size: number): [number, number] | null {
  const match = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!match || (match[1] === "" && match[2] === "")) return null;
  if (match[1] === "") {
    const suffix = Number(match[2]);
    return [Math.max(0, size - suffix), size - 1];
  }
  const start = Number(match[1]);
  const end = match[2] === "" ? size - 1 : Math.min(size - 1, Number(match[2]));
  return start <= end && start < size ? [start, end] : null;
}

export async function startFileServer(): Promise<FileServer> {
  const files = new Map<string, { bytes: Uint8Array; headers: Record<string, string> }>();
  const requests: ServedRequest[] = [];

  const answer = (request: IncomingMessage, response: ServerResponse) => {
    const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    const served: ServedRequest = {
      method: request.method ?? "GET",
      path,
      range: request.headers.range ?? null,
      cookie: request.headers.cookie ?? null,
      bytes: 0,
    };
    requests.push(served);
    const file = files.get(path);
    if (!file || (served.method !== "GET" && served.method !== "HEAD")) {
      response.writeHead(file ? 405 : 404).end();
      return;
    }
    const size = file.bytes.byteLength;
    const base = { "accept-ranges": "bytes", "content-type": "application/octet-stream", ...file.headers };
    if (served.method === "HEAD") {
      response.writeHead(200, { ...base, "content-length": String(size) }).end();
      return;
    }
    let body = file.bytes;
    if (served.range !== null) {
      const range = parseRange(served.range, size);
      if (!range) {
        response.writeHead(416, { "content-range": `bytes */${size}` }).end();
        return;
      }
      body = file.bytes.subarray(range[0], range[1] + 1);
      response.writeHead(206, {
        ...base,
        "content-length": String(body.byteLength),
        "content-range": `bytes ${range[0]}-${range[1]}/${size}`,
      });
    } else {
      response.writeHead(200, { ...base, "content-length": String(size) });
    }
    served.bytes = body.byteLength;
    response.end(body);
  };

  const server: Server = createServer(answer);
  // Clients keep their connections between a test's reads; the server must not drop them first.
  server.keepAliveTimeout = 120_000;
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const origin = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  return {
    origin,
    url: (path) => `${origin}${path}`,
    put: (path, bytes, headers = {}) => void files.set(path, { bytes, headers }),
    requests,
    bytesServed: () => requests.reduce((sum, r) => sum + r.bytes, 0),
    reset: () => void requests.splice(0),
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
