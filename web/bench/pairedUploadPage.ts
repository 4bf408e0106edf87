// The paired upload benchmark's page side, run inside the application's "/import" page once it is
// paired: one file sent through the page, from choosing it to its "success"; the baseline, a bare
// loop of the same calls (MD5 with the same hasher over the same 1 MiB slices, init, the chunk
// PUTs as the same multipart form, commit) straight to the stand-in with fetch; and between the
// two the same loop through the page's own calls (the HTTP client and the authenticated fetch), so
// that the page's share and the service access's share of the difference can be told apart.
import { pairedUploadApi } from "@/app/pairedUpload/api";
import { Md5 } from "@/store/md5";

const CHUNK = 1_048_576;
let file: File | null = null;

async function prepare(mib: number): Promise<void> {
  const bytes = new Uint8Array(mib * CHUNK);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + 7) & 0xff;
  file = new File([bytes], "bench.epub");
}

function statusOf(name: string): string | null {
  for (const row of document.querySelectorAll(".paired-entry"))
    if (row.querySelector(".paired-entry-name")?.textContent === name) return row.getAttribute("data-status");
  return null;
}

/** Chooses the file under `name` in the page's picker; the milliseconds until it is "success". */
async function throughPage(name: string): Promise<number> {
  const input = document.querySelector<HTMLInputElement>("input[type=file]");
  if (!input || !file) throw new Error("the page is not paired or nothing was prepared");
  const chosen = new DataTransfer();
  chosen.items.add(new File([file], name));
  const started = performance.now();
  input.files = chosen.files;
  input.dispatchEvent(new Event("change", { bubbles: true }));
  await new Promise<void>((resolve, reject) => {
    const check = () => {
      const status = statusOf(name);
      if (status !== "success" && status !== "failed") return;
      observer.disconnect();
      if (status === "success") resolve();
      else reject(new Error(`${name} failed`));
    };
    // Only the list's rows and their status: the measuring must not weigh on the page.
    const observer = new MutationObserver(check);
    const list = document.querySelector(".paired-list") ?? document.body;
    observer.observe(list, { subtree: true, childList: true, attributeFilter: ["data-status"] });
    check();
  });
  return performance.now() - started;
}

async function json(response: Response): Promise<{ code: number; data: Record<string, unknown> }> {
  if (!response.ok) throw new Error(`status ${response.status}`);
  const body = (await response.json()) as { code: number; data: Record<string, unknown> };
  if (String(body.code) !== "0") throw new Error(`code ${body.code}`);
  return body;
}

/** The same calls from a bare loop; milliseconds from the first MD5 byte to the commit's answer. */
async function bareLoop(origin: string, sessionId: string, bindToken: string, name: string): Promise<number> {
  if (!file) throw new Error("nothing was prepared");
  const source = file;
  const started = performance.now();
  const hasher = new Md5();
  for (let at = 0; at < source.size; at += CHUNK)
    hasher.append(new Uint8Array(await source.slice(at, at + CHUNK).arrayBuffer()));
  const fileHash = hasher.end();
  const totalChunks = Math.ceil(source.size / CHUNK);
  const post = (path: string, body: unknown) =>
    fetch(`${origin}/api/imports/web/${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json;charset=UTF-8" },
      body: JSON.stringify(body),
    }).then(json);
  const init = await post("transfers/upload/init", {
    sessionId,
    bindToken,
    fileName: name,
    fileSize: source.size,
    fileHash,
    ext: "epub",
    bizType: "BOOK",
    chunkSize: CHUNK,
    totalChunks,
  });
  const transfer = encodeURIComponent(String(init.data.transferId));
  for (let i = 0; i < totalChunks; i++) {
    const form = new FormData();
    form.append("bindToken", bindToken);
    form.append("chunk", source.slice(i * CHUNK, (i + 1) * CHUNK));
    form.append("sessionId", sessionId);
    await json(
      await fetch(`${origin}/api/imports/web/transfers/${transfer}/upload/chunk/${i}`, {
        method: "PUT",
        body: form,
      }),
    );
  }
  await post(`transfers/${transfer}/upload/commit`, { bindToken, finalHash: fileHash, sessionId });
  return performance.now() - started;
}

/** The same loop through the page's paired-upload calls. */
async function apiLoop(sessionId: string, bindToken: string, name: string): Promise<number> {
  if (!file) throw new Error("nothing was prepared");
  const source = file;
  const api = pairedUploadApi();
  const session = { sessionId, bindToken };
  const started = performance.now();
  const hasher = new Md5();
  for (let at = 0; at < source.size; at += CHUNK)
    hasher.append(new Uint8Array(await source.slice(at, at + CHUNK).arrayBuffer()));
  const fileHash = hasher.end();
  const totalChunks = Math.ceil(source.size / CHUNK);
  const { transferId } = await api.init({
    ...session,
    fileName: name,
    fileSize: source.size,
    fileHash,
    ext: "epub",
    bizType: "BOOK",
    chunkSize: CHUNK,
    totalChunks,
  });
  for (let i = 0; i < totalChunks; i++)
    await api.chunk(transferId, i, source.slice(i * CHUNK, (i + 1) * CHUNK), session);
  await api.commit(transferId, fileHash, session);
  return performance.now() - started;
}

// A WebDriver script's top-level names stay inside it: the calls go on the window themselves.
Object.assign(window, { pairedUploadBench: { prepare, throughPage, bareLoop, apiLoop } });
