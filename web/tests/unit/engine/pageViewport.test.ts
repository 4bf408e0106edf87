import { describe, expect, it } from "vitest";
import { decideMedia, resolveViewportUnits } from "@/engine/pageViewport";

const HOLDS = "(min-width: 0px)";
const FAILS = "(max-width: -1px)";

describe("a book's media rules decided for one column of 430 × 700", () => {
  it.each([
    ["(min-width: 900px)", FAILS],
    ["(min-width: 400px)", HOLDS],
    ["(max-width: 30em)", HOLDS],
    ["(max-width: 20rem)", FAILS],
    ["(width: 430px)", HOLDS],
    ["(width >= 600px)", FAILS],
    ["(width < 600px)", HOLDS],
    ["(orientation: portrait)", HOLDS],
    ["(orientation: landscape)", FAILS],
    ["screen and (min-width: 400px) and (max-width: 420px)", `screen and ${HOLDS} and ${FAILS}`],
    ["not all and (min-width: 900px)", `not all and ${FAILS}`],
    ["(min-height: 600px)", "(min-height: 600px)"],
    ["(min-width: calc(10px + 1em))", "(min-width: calc(10px + 1em))"],
    ["print", "print"],
  ])("%s becomes %s", (text, decided) => {
    expect(decideMedia(text, 430, 700)).toBe(decided);
  });
});

describe("viewport units as pixels of one column of 400 × 600", () => {
  it.each([
    ["60vw", "240px"],
    ["calc(100vw - 2em)", "calc(400px - 2em)"],
    ["10vmin 10vmax", "40px 60px"],
    ["-5.5VW", "-22px"],
    ["50vh", "50vh"],
    ["url(a50vw.png)", "url(a50vw.png)"],
    [`"50vw" 5vw`, `"50vw" 20px`],
    ["a5vw", "a5vw"],
  ])("%s becomes %s", (value, resolved) => {
    expect(resolveViewportUnits(value, 400, 600)).toBe(resolved);
  });
});
