// A feedback video with its remaining time over its corner, kept current while it plays.
import { useState, type VideoHTMLAttributes } from "react";
import { formatTimeLeft } from "@/services/feedback/messages";

export function VideoWithTimeLeft({ className, ...video }: VideoHTMLAttributes<HTMLVideoElement>) {
  const [left, setLeft] = useState<string | null>(null);
  const follow = (event: { currentTarget: HTMLVideoElement }) =>
    setLeft(formatTimeLeft(event.currentTarget.duration, event.currentTarget.currentTime));
  return (
    <span className={`feedback-video${className ? ` ${className}` : ""}`}>
      <video
        {...video}
        onLoadedMetadata={follow}
        onDurationChange={follow}
        onTimeUpdate={follow}
        onEmptied={() => setLeft(null)}
      />
      {left ? (
        <span className="feedback-video-left" data-testid="feedback-video-left">
          {left}
        </span>
      ) : null}
    </span>
  );
}
