// A cast's composed picture; while it is made, or when it could not be, its first safe avatar.
import { useEffect, useState } from "react";
import { isSafeCoverUrl } from "@/store/covers/defaults";
import { AVATAR_FAILED, cachedCastAvatar, composeCastAvatar } from "./avatar";

export function CastAvatar({ sources, size = 36 }: { sources: string[]; size?: number }) {
  const key = sources.join("\n");
  const [made, setMade] = useState<{ key: string; url: string } | null>(null);
  const composed = made?.key === key ? made.url : cachedCastAvatar(sources);
  useEffect(() => {
    let alive = true;
    if (cachedCastAvatar(sources) === undefined && sources.length)
      void composeCastAvatar(sources).then((url) => alive && setMade({ key, url }));
    return () => {
      alive = false;
    };
    // The sources are compared by their joined key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  const shown =
    composed && composed !== AVATAR_FAILED && /^data:image\//.test(composed)
      ? composed
      : sources.find((url) => isSafeCoverUrl(url));
  return shown ? (
    <img
      data-testid="cast-avatar"
      src={shown}
      alt=""
      width={size}
      height={size}
      style={{ borderRadius: 6 }}
    />
  ) : (
    <span
      data-testid="cast-avatar"
      style={{ display: "inline-block", width: size, height: size, borderRadius: 6, background: "#ddd" }}
    />
  );
}
