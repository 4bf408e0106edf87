// The time label of a mark: the time alone today, the day within the year, the full date before.
const pad = (value: number) => String(value).padStart(2, "0");

export function labelLanguage(interfaceLanguage?: string | null, browserLanguage?: string | null): string {
  const tag = interfaceLanguage || browserLanguage || "en";
  return tag.toLowerCase().startsWith("zh") ? tag : (tag.split("-")[0] ?? "en");
}

const CJK_DAY = new Set(["zh", "zh-CN", "zh-TW", "ja"]);

export function timeLabel(
  time: number | null | undefined,
  language: string,
  now: number = Date.now(),
): string {
  if (time === null || time === undefined || !Number.isFinite(time) || time === 0) return "";
  const date = new Date(time);
  const today = new Date(now);
  const clock = `${pad(date.getHours())}:${pad(date.getMinutes())}`;
  const sameYear = date.getFullYear() === today.getFullYear();
  if (sameYear && date.getMonth() === today.getMonth() && date.getDate() === today.getDate()) return clock;
  const month = date.getMonth() + 1;
  const day = date.getDate();
  const year = date.getFullYear();
  if (CJK_DAY.has(language)) return `${sameYear ? "" : `${year}年`}${month}月${day}日 ${clock}`;
  if (language === "ko") return `${sameYear ? "" : `${year}년 `}${month}월 ${day}일 ${clock}`;
  const format = new Intl.DateTimeFormat(language, {
    ...(sameYear ? {} : { year: "numeric" }),
    month: "short",
    day: "numeric",
  });
  return `${format.format(date)} ${clock}`;
}
