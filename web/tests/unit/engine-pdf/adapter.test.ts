import { describe, expect, it } from "vitest";
import {
  MAX_CANVAS_PIXELS,
  PDF_PASSWORD_CANCELLED,
  awaitDocument,
  cappedCanvasRatio,
  destinationHref,
  isExternalHref,
  makeLinkService,
  outlineToTOC,
  parseDestination,
  pdfMetadata,
  type PasswordCallback,
} from "../../../src/engine/pdf";
import { passwordCandidates } from "../../../src/engine/pdfPassword";
import { extractRules } from "../../../scripts/pdfVendor";

describe("canvas cap", () => {
  it.each([
    [612, 792, 1],
    [4096, 4096, 1],
    [8192, 8192, 0.5],
    [5630, 7286, Math.sqrt(MAX_CANVAS_PIXELS / (5630 * 7286))],
    [0, 100, 1],
  ])("%d × %d gives the ratio %f", (w, h, ratio) => {
    expect(cappedCanvasRatio(w, h)).toBeCloseTo(ratio, 9);
    expect(w * h * cappedCanvasRatio(w, h) ** 2).toBeLessThanOrEqual(MAX_CANVAS_PIXELS + 1);
  });
});

describe("hrefs and destinations", () => {
  it.each([
    ["https://a.example/", true],
    ["javascript:alert(1)", true],
    ["mailto:x@y", true],
    ['[{"num":3,"gen":0},{"name":"XYZ"}]', false],
    ["#[2]", false],
    ["", false],
  ])("%s is external: %s", (href, external) => expect(isExternalHref(href)).toBe(external));

  it.each([
    [[{ num: 3, gen: 0 }, { name: "Fit" }], '[{"num":3,"gen":0},{"name":"Fit"}]'],
    ["chapter-2", '"chapter-2"'],
    [null, ""],
  ])("writes %j as %s and reads it back, with or without the link's hash", (dest, href) => {
    expect(destinationHref(dest)).toBe(href);
    if (href) {
      expect(parseDestination(href)).toEqual(dest);
      expect(parseDestination("#" + href)).toEqual(dest);
      expect(parseDestination("#" + encodeURIComponent(href))).toEqual(dest);
    }
  });

  it("gives null for an href that is no destination", () => expect(parseDestination("#nope{")).toBeNull());

  it.each([
    ["https://example.org/a", "https://example.org/a"],
    ["http://example.org/", "http://example.org/"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["mailto:a@b", null],
  ])("the link service gives %s the href %s", (url, href) => {
    const link = document.createElement("a");
    link.setAttribute("href", "#");
    makeLinkService(1).addLinkAttributes(link, url);
    expect(link.getAttribute("href")).toBe(href);
  });
});

describe("metadata and outline", () => {
  const xmp = (fields: Record<string, unknown>) => ({ get: (name: string) => fields[name] });
  it("prefers the XMP Dublin Core fields and falls back to the information dictionary", () => {
    const info = { Title: "Info title", Author: "Info author", Subject: "Info subject" };
    expect(pdfMetadata(info, xmp({ "dc:title": "XMP title", "dc:creator": ["A", "B"] }))).toMatchObject({
      title: "XMP title",
      author: "A, B",
      description: "Info subject",
    });
    expect(pdfMetadata(info, null)).toMatchObject({ title: "Info title", author: "Info author" });
    expect(pdfMetadata(undefined, xmp({ "dc:creator": [] })).author).toBeUndefined();
  });

  it("turns the outline into a tree of JSON destinations", () => {
    const toc = outlineToTOC([
      { title: "One", dest: [{ num: 1, gen: 0 }], items: [{ title: "One.a", dest: "named", items: [] }] },
      { title: "Two", dest: null, items: [] },
    ]);
    expect(toc).toEqual([
      {
        label: "One",
        href: '[{"num":1,"gen":0}]',
        subitems: [{ label: "One.a", href: '"named"', subitems: null }],
      },
      { label: "Two", href: "", subitems: null },
    ]);
  });
});

describe("the password road", () => {
  const reasons = { NEED_PASSWORD: 1, INCORRECT_PASSWORD: 2 };
  function fakeTask(password: string) {
    let settle!: (value: unknown) => void;
    const task = {
      destroyed: false,
      onPassword: undefined as undefined | ((update: (p: string) => void, reason: number) => void),
      promise: new Promise((r) => (settle = r)),
      destroy: async () => void (task.destroyed = true),
      ask(reason: number) {
        task.onPassword?.((given) => (given === password ? settle("document") : task.ask(2)), reason);
      },
    };
    return task;
  }

  async function run(answers: (string | null | Error)[]) {
    const task = fakeTask("secret");
    const asked: string[] = [];
    const onPassword: PasswordCallback = async (reason) => {
      asked.push(reason);
      const answer = answers.shift() ?? null;
      if (answer instanceof Error) throw answer;
      return answer;
    };
    const result = awaitDocument(task as never, onPassword, reasons);
    task.ask(1);
    const outcome = await result.then(
      (doc) => doc as unknown as string,
      (error: Error) => error.message,
    );
    return { outcome, asked, destroyed: task.destroyed };
  }

  it.each([
    [["secret"], "document", ["need-password"], false],
    [["wrong", "secret"], "document", ["need-password", "incorrect-password"], false],
    [[null], PDF_PASSWORD_CANCELLED, ["need-password"], true],
    [["wrong", null], PDF_PASSWORD_CANCELLED, ["need-password", "incorrect-password"], true],
    [[new Error("dialog closed")], "dialog closed", ["need-password"], true],
    // The prepared form is tried before the user is asked again.
    [["se\u00adcret"], "document", ["need-password"], false],
    [["\uff53ecret"], "document", ["need-password"], false],
    [["wr\u00a0ong", "secret"], "document", ["need-password", "incorrect-password"], false],
  ])("answers %j end in %s", async (answers, outcome, asked, destroyed) => {
    expect(await run([...answers])).toEqual({ outcome, asked, destroyed });
  });
});

describe("the forms of a typed password", () => {
  const long = "ü".repeat(70);
  it.each([
    ["secret", ["secret"]],
    ["my\u00a0pass\u3000word", ["my\u00a0pass\u3000word", "my pass word"]],
    ["pass\u00ad\u200dword", ["pass\u00ad\u200dword", "password"]],
    ["pa\u0308ss", ["pa\u0308ss", "p\u00e4ss"]],
    ["\ufb01ne", ["\ufb01ne", "fine"]],
    [long, [long, "ü".repeat(63)]],
  ])("%j is tried as %j", (typed, forms) => {
    expect(passwordCandidates(typed)).toEqual(forms);
  });
});

describe("layer style sheets from the viewer's style sheet", () => {
  it("keeps the rules naming the layer, inside their media and supports rules", () => {
    const css = `.page{a:b}
.textLayer{position:absolute}
/* .textLayer in a comment */
@media (forced-colors: active){ .textLayer span{c:d} .toolbar{e:f} }
@supports (x: y){ .annotationLayer{g:h} }
:is(.textLayer .highlight){i:j}
@keyframes spin{from{k:l}}`;
    expect(extractRules(css, "textLayer")).toBe(
      ".textLayer{position:absolute}\n@media (forced-colors: active){\n.textLayer span{c:d}\n}\n:is(.textLayer .highlight){i:j}",
    );
    expect(extractRules(css, "annotationLayer")).toBe("@supports (x: y){\n.annotationLayer{g:h}\n}");
  });
});
