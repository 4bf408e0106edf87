// The source a book tile shows, step by step: the service's cover, then the cover stored with
// the local file, then the default picture; each failing image moves to the next step.
import { useCallback, useEffect, useState } from "react";
import { getAppService } from "../appService";
import { isSampleBook } from "../sync/shelfRules";
import type { BookRecord } from "../types";
import { bookCoverCache, type CoverValue } from "./cache";
import { defaultCoverOf, isSafeCoverUrl } from "./defaults";
import { useRemoteImage } from "./remoteImage";

export const NO_LOCAL_COVER = "No local cover";

/** What the tile needs of its app service to load the stored cover. */
export interface LocalCoverSource {
  readonly database: string;
  generateCoverImageResource(book: BookRecord): Promise<{ url: string; bytes: number }>;
}

let coverSource: () => Promise<LocalCoverSource> = getAppService;

/** Replaces where local covers come from (tests). */
export function setLocalCoverSource(source: (() => Promise<LocalCoverSource>) | null): void {
  coverSource = source ?? getAppService;
}

async function loadLocalCover(book: BookRecord, service: LocalCoverSource): Promise<CoverValue> {
  const { url, bytes } = await service.generateCoverImageResource(book);
  if (!url) throw new Error(NO_LOCAL_COVER);
  return { url, bytes, owned: true };
}

const localKeyOf = (service: LocalCoverSource, book: BookRecord) =>
  [service.database, book.bookId, book.hash, book.sourceBookId, book.remoteCoverImageUrl, book.coverImageUrl]
    .map((part) => String(part ?? ""))
    .join("|");

export interface BookCoverSrc {
  src: string;
  onImgError: () => void;
  placeholderCover: string;
  demoBook: boolean;
}

export function useBookCoverImgSrc(
  book: BookRecord,
  { loadLocalCover: wantLocal = true } = {},
): BookCoverSrc {
  const demoBook = isSampleBook(book);
  const placeholderCover = defaultCoverOf(book);
  const remoteUrl = !demoBook && isSafeCoverUrl(book.remoteCoverImageUrl) ? book.remoteCoverImageUrl : "";
  const remote = useRemoteImage(remoteUrl, Boolean(remoteUrl));
  const identity = `${book.bookId ?? ""}|${book.hash}|${remoteUrl}|${book.coverImageUrl ?? ""}`;
  const [failures, setFailures] = useState({ identity, remote: false, local: false });
  const current = failures.identity === identity ? failures : { identity, remote: false, local: false };
  const remoteFailed = current.remote || remote.failed;
  const coverUrl = isSafeCoverUrl(book.coverImageUrl, { display: true }) ? book.coverImageUrl : "";
  const needsLocal = !demoBook && wantLocal && (remoteFailed || (!remoteUrl && !coverUrl));
  const [local, setLocal] = useState<{ identity: string; url: string }>({ identity: "", url: "" });

  useEffect(() => {
    if (!needsLocal) return;
    let live = true;
    let release = () => {};
    coverSource()
      .then((service) => {
        if (!live) return;
        const handle = bookCoverCache.acquire(localKeyOf(service, book), () => loadLocalCover(book, service));
        release = handle.release;
        return handle.promise.then((value) => {
          if (live) setLocal({ identity, url: value.url });
        });
      })
      .catch(() => {
        if (live)
          setFailures((f) => ({
            ...(f.identity === identity ? f : { identity, remote: false }),
            identity,
            local: true,
          }));
      });
    return () => {
      live = false;
      release();
    };
    // The book's identity stands for the book: a new object of the same book loads nothing again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [needsLocal, identity]);

  const localUrl = local.identity === identity ? local.url : "";
  let src: string;
  let step: "remote" | "local" | "default";
  if (demoBook || current.local) [src, step] = [placeholderCover, "default"];
  else if (remoteUrl && !remoteFailed) [src, step] = [remote.src, "remote"];
  else if (localUrl) [src, step] = [localUrl, "local"];
  else if (coverUrl && !remoteFailed) [src, step] = [coverUrl, "local"];
  else [src, step] = [placeholderCover, "default"];

  const onImgError = useCallback(() => {
    setFailures((f) => {
      const base = f.identity === identity ? f : { identity, remote: false, local: false };
      if (step === "remote") return { ...base, remote: true };
      if (step === "local") return { ...base, local: true };
      return base;
    });
  }, [identity, step]);

  return { src, onImgError, placeholderCover, demoBook };
}
