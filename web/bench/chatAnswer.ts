// The streaming benchmark's answer: about 10,000 characters of Markdown (headings, lists, bold,
// code) with 40 citations of 40 sources, sent as 500 answer chunks after the sources. It is filled
// up to its length with paragraphs of the same size; a second answer is filled by lengthening its
// last paragraph instead (over 4,000 characters in one block).
import { chatAnswer } from "../tests/support/accountService";

export const CHUNKS = 500;
export const CITATIONS = 40;

const ids = Array.from({ length: CITATIONS }, (_, at) => `s${String(at).padStart(3, "0")}`);

function answerText(longLast: boolean): string {
  const blocks: string[] = [];
  for (let at = 0; at < CITATIONS; at += 1) {
    const cite = `[${ids[at]}]`;
    if (at % 8 === 0) blocks.push(`## Part ${at / 8 + 1}`);
    if (at % 4 === 1)
      blocks.push(
        `- The **keeper** counts ships ${cite}\n- The *wind* turns at dawn\n- A \`log\` entry is kept`,
      );
    else
      blocks.push(
        `The keeper walks the **long stair** each night and writes what the sea brings ${cite}. ` +
          "The lamp turns slowly over the water while the ships pass the cape one by one.",
      );
  }
  let text = blocks.join("\n\n");
  for (let hour = 1; text.length < 10_000; hour += 1)
    text += longLast
      ? " More of the same quiet watch."
      : `\n\nIn hour ${hour} the keeper trims the **wick**, looks out over the water and writes ` +
        "that the sea is calm, the wind is light and no ship has passed the cape since the last entry.";
  return text.slice(0, 10_000);
}

export const ANSWER = answerText(false);
export const LONG_LAST_ANSWER = answerText(true);

/** The answer's event stream as its events' texts: the sources, then 500 chunks. */
export function answerEvents(answer = ANSWER): string[] {
  const size = Math.ceil(answer.length / CHUNKS);
  const steps = [
    ...ids.map((id, at) => ({ source: { id, content: `Passage ${at}: the keeper counted the ships.` } })),
    ...Array.from({ length: CHUNKS }, (_, at) => ({ chunk: answer.slice(at * size, (at + 1) * size) })),
  ];
  const { sse } = chatAnswer(steps) as { sse: unknown[] };
  return sse.filter((piece): piece is string => typeof piece === "string" && piece !== "close");
}
