// One conversation entry: label, time, the text (as text) and up to nine media thumbnails. Media
// shows only in <img> and <video>, from an object URL made here or an https `fileUrl`.
import { useCallback, useEffect, useState } from "react";
import { fetchMediaObjectUrl } from "@/services/feedback/api";
import { formatMessageTime, type FeedbackMessage } from "@/services/feedback/messages";
import { MediaPreview, type PreviewItem } from "./MediaPreview";
import { VideoWithTimeLeft } from "./VideoWithTimeLeft";

const isHttps = (url: string | undefined): url is string => {
  try {
    return Boolean(url) && new URL(url as string).protocol === "https:";
  } catch {
    return false;
  }
};

function Media({
  message,
  onReady,
  onOpen,
}: {
  message: FeedbackMessage;
  onReady(id: string, item: PreviewItem): void;
  onOpen(item: PreviewItem): void;
}) {
  const kind = message.type === "VIDEO" ? "video" : "image";
  const direct = isHttps(message.fileUrl) ? message.fileUrl : null;
  const [url, setUrl] = useState<string | null>(direct);
  useEffect(() => {
    if (direct || !message.content.fileId) return;
    let made: string | null = null;
    let live = true;
    fetchMediaObjectUrl(message.messageId, message.content.fileId, kind).then(
      (objectUrl) => {
        made = objectUrl;
        if (live) setUrl(objectUrl);
        else URL.revokeObjectURL(objectUrl);
      },
      (error: unknown) => console.error("feedback media failed", error),
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [direct, kind, message.messageId, message.content.fileId]);
  useEffect(() => {
    if (url) onReady(message.messageId, { url, kind });
  }, [url, kind, message.messageId, onReady]);
  if (!url) return <span className="feedback-media-placeholder" />;
  return kind === "video" ? (
    <VideoWithTimeLeft
      className="feedback-media"
      src={url}
      preload="metadata"
      muted
      onClick={() => onOpen({ url, kind })}
    />
  ) : (
    <img className="feedback-media" src={url} alt="" onClick={() => onOpen({ url, kind })} />
  );
}

export function MessageCard({ message, label }: { message: FeedbackMessage; label: string | null }) {
  const media = message.type === "TXT" ? (message.subContent ?? []) : [message];
  const text = message.type === "TXT" ? (message.content.txt ?? "") : "";
  const [ready, setReady] = useState<Record<string, PreviewItem>>({});
  const [previewId, setPreviewId] = useState<string | null>(null);
  const onReady = useCallback(
    (id: string, item: PreviewItem) =>
      setReady((known) => (known[id]?.url === item.url ? known : { ...known, [id]: item })),
    [],
  );
  const shown = media.slice(0, 9);
  const readyShown = shown.filter((item) => ready[item.messageId]);
  const items = readyShown.map((item) => ready[item.messageId]!);
  const previewAt = readyShown.findIndex((item) => item.messageId === previewId);
  return (
    <article
      className={`feedback-card ${message.senderType === "AGENT" ? "agent" : "user"}`}
      data-testid="feedback-card"
    >
      {label ? (
        <header>
          <strong>{label}</strong>
          <time>{formatMessageTime(message.clientSendTime)}</time>
        </header>
      ) : null}
      {text ? <p className={`feedback-text${text.length > 500 ? " clipped" : ""}`}>{text}</p> : null}
      {media.length ? (
        <div className="feedback-media-grid">
          {shown.map((item) => (
            <Media
              key={item.messageId}
              message={item}
              onReady={onReady}
              onOpen={(opened) => {
                onReady(item.messageId, opened);
                setPreviewId(item.messageId);
              }}
            />
          ))}
        </div>
      ) : null}
      {previewAt >= 0 ? (
        <MediaPreview items={items} start={previewAt} onClose={() => setPreviewId(null)} />
      ) : null}
    </article>
  );
}
