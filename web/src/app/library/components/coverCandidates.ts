// The cover candidates of the service's answer: the default cover, the uploaded current cover,
// then the recommendations, without repeated URLs and only with safe URLs.
import { isSafeCoverUrl } from "@/store/covers";

export interface CoverQuery {
  status?: string;
  candidateList?: { thumbnailUrl?: string; coverUrl?: string; candidateId?: string; id?: string }[];
  defaultCover?: { url?: string };
  currentCover?: { url?: string; source?: string; candidateId?: string; id?: string };
}

export interface CoverCandidate {
  url: string;
  source: "DEFAULT" | "RECOMMEND" | "UPLOAD";
  candidateId?: string;
  current: boolean;
}

export function candidatesOf(query: CoverQuery | null): CoverCandidate[] {
  if (!query) return [];
  const current = query.currentCover;
  const currentId = current?.candidateId ?? current?.id;
  const out: CoverCandidate[] = [];
  const add = (candidate: CoverCandidate) => {
    if (!isSafeCoverUrl(candidate.url, { display: true }) || out.some((entry) => entry.url === candidate.url))
      return;
    out.push(candidate);
  };
  if (query.defaultCover?.url) {
    add({ url: query.defaultCover.url, source: "DEFAULT", current: current?.source === "DEFAULT" });
  }
  if (current?.source === "UPLOAD" && current.url) add({ url: current.url, source: "UPLOAD", current: true });
  for (const entry of query.candidateList ?? []) {
    const url = entry.thumbnailUrl ?? entry.coverUrl;
    const candidateId = entry.candidateId ?? entry.id;
    if (!url) continue;
    add({
      url,
      source: "RECOMMEND",
      ...(candidateId ? { candidateId } : {}),
      current: current?.source === "RECOMMEND" && candidateId !== undefined && candidateId === currentId,
    });
  }
  return out;
}
