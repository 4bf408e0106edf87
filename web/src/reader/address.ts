// What the reader's address says: the book to open, whether to reload it, and a place to jump to
// when a document loads. The address is outside input: a jump that does not decode, parse or fit is
// logged and dropped, and the book stays where its saved position put it.
import { CFI } from "@/engine";

/** The first key of `ids` ("a+b" opens a), or null. */
export function firstBookKey(ids: string | null | undefined): string | null {
  return (ids ?? "").split("+").find((part) => part !== "") ?? null;
}

/** A query parameter as written: "+" stays a "+" (it joins the keys of `ids`), "%xx" is decoded. */
export function rawQueryParam(search: string, name: string): string | null {
  for (const part of search.replace(/^\?/, "").split("&")) {
    const at = part.indexOf("=");
    const key = at < 0 ? part : part.slice(0, at);
    if (key !== name) continue;
    return decode(at < 0 ? "" : part.slice(at + 1));
  }
  return null;
}

export const isForceReload = (value: string | null | undefined) => value === "true" || value === "1";

export type DocumentJump =
  { kind: "cfi"; cfi: string } | { kind: "source"; bookKey: string; sourceIndex: string; sequenceId: string };

const MAX_REFERENCE_LENGTH = 256;
const REFERENCE = /^[\w.:-]+$/;

function decode(value: string): string | null {
  try {
    return decodeURIComponent(value);
  } catch {
    return null;
  }
}

/** The jump an address asks for, or null; `log` hears why a jump was dropped. */
export function documentJumpOf(
  params: URLSearchParams,
  log: (reason: string, detail: Record<string, unknown>) => void = () => {},
): DocumentJump | null {
  const rawCfi = params.get("cfi");
  if (rawCfi !== null) {
    const cfi = decode(rawCfi);
    if (cfi === null || cfi.length > CFI.MAX_CFI_LENGTH || !CFI.parse(cfi)) {
      log("reader.jump.dropped", { kind: "cfi", length: rawCfi.length });
      return null;
    }
    return { kind: "cfi", cfi };
  }
  const ids = firstBookKey(rawQueryParam(params.toString(), "ids") ?? params.get("ids"));
  const sourceIndex = params.get("source_index");
  const sequenceId = params.get("sequenceId");
  if (!ids || sourceIndex === null || sequenceId === null) return null;
  const fits = (v: string) => v.length <= MAX_REFERENCE_LENGTH && REFERENCE.test(v);
  if (!fits(sourceIndex) || !fits(sequenceId)) {
    log("reader.jump.dropped", { kind: "source", length: sourceIndex.length + sequenceId.length });
    return null;
  }
  return { kind: "source", bookKey: ids, sourceIndex, sequenceId };
}
