import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { App } from "antd";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { TranslationRequest } from "@/ai/translate/material";
import { PronunciationPlayer, playableVoiceUrl } from "@/ai/translate/pronunciation";
import {
  AnswerCache,
  TRANSLATE_PATH,
  TranslationFailed,
  cacheKey,
  readAnswer,
  requestTranslation,
  type TranslationAnswer,
} from "@/ai/translate/request";
import { answerFor, type AnswerSource } from "@/ai/translate/selection";
import { createHttpClient } from "@/services/httpClient";

const answered = vi.hoisted(() => ({
  pending: [] as { request: unknown; resolve: (a: unknown) => void; reject: (e: unknown) => void }[],
}));
vi.mock("@/ai/translate/selection", async (original) => ({
  ...(await original<typeof import("@/ai/translate/selection")>()),
  answerFor: (request: unknown, source?: unknown) =>
    source
      ? original<typeof import("@/ai/translate/selection")>().then((m) =>
          m.answerFor(request as TranslationRequest, source as AnswerSource),
        )
      : new Promise((resolve, reject) => answered.pending.push({ request, resolve, reject })),
}));

const { TranslationCard } = await import("@/ai/translate/TranslationCard");

const request = (n: number): TranslationRequest => ({
  word: "",
  txt: `Sentence number ${n}.`,
  fromLang: "en",
  wordStartIndex: 0,
});
const answer = (overrides: Partial<TranslationAnswer> = {}): TranslationAnswer => ({
  ...readAnswer({}),
  ...overrides,
});

describe("the answer cache", () => {
  it("serves a repeated request from the cache after the short pause, and forgets the eleventh oldest", async () => {
    const send = vi.fn(async (r: TranslationRequest) => answer({ txtTrans: r.txt.toUpperCase() }));
    const waits: number[] = [];
    const source: AnswerSource = { cache: new AnswerCache(), send, wait: async (ms) => void waits.push(ms) };
    await answerFor(request(1), source);
    expect((await answerFor(request(1), source)).txtTrans).toBe("SENTENCE NUMBER 1.");
    expect([send.mock.calls.length, waits]).toEqual([1, [500]]);
    for (let n = 2; n <= 11; n++) await answerFor(request(n), source);
    await answerFor(request(2), source);
    expect(send).toHaveBeenCalledTimes(11);
    await answerFor(request(1), source);
    expect(send).toHaveBeenCalledTimes(12);
  });

  it("keys by the four request fields", () => {
    const cache = new AnswerCache(2);
    cache.set(cacheKey(request(1)), answer({ txtTrans: "a" }));
    cache.set(cacheKey(request(2)), answer({ txtTrans: "b" }));
    cache.set(cacheKey(request(1)), answer({ txtTrans: "c" }));
    cache.set(cacheKey(request(3)), answer({ txtTrans: "d" }));
    expect(cache.get(cacheKey({ ...request(1), wordStartIndex: 1 }))).toBeUndefined();
    expect([cache.get(cacheKey(request(1)))?.txtTrans, cache.get(cacheKey(request(2)))]).toEqual([
      "c",
      undefined,
    ]);
  });
});

describe("the translation call", () => {
  const call = (body: unknown, status = 200) => {
    const transport = vi.fn(async () => new Response(JSON.stringify(body), { status }));
    return { transport, client: createHttpClient({ transport }) };
  };

  it("posts the request and reads the answer's fields as text, without senses marked other", async () => {
    const { transport, client } = call({
      code: 0,
      data: {
        normalizedWord: "run",
        wordTrans: [
          { posTag: "v.", translation: "跑" },
          { posTag: "other", translation: "x" },
          { posTag: "n.", translation: { html: "<b>" } },
        ],
        wordTransInTxt: 7,
        isHasVoice: true,
        voiceUrl: "https://voice.example/run.wav",
        txtTrans: "<img src=x onerror=alert(1)>",
      },
    });
    const result = await requestTranslation(request(1), client);
    const [url, init] = transport.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toContain(TRANSLATE_PATH);
    expect(JSON.parse(init.body as string)).toEqual(request(1));
    expect(result).toEqual({
      normalizedWord: "run",
      wordTrans: [{ posTag: "v.", translation: "跑" }],
      wordTransInTxt: "",
      isHasVoice: true,
      voiceUrl: "https://voice.example/run.wav",
      txtTrans: "<img src=x onerror=alert(1)>",
    });
  });

  it.each([
    ["a refusal", { code: 500100, message: "no" }, 200],
    ["a server error", { code: 0 }, 502],
  ])("fails on %s", async (_name, body, status) => {
    await expect(requestTranslation(request(1), call(body, status).client)).rejects.toBeInstanceOf(
      TranslationFailed,
    );
  });
});

describe("pronunciation", () => {
  it.each([
    ["https://a.example/v.wav", true],
    ["http://a.example/v.mp3", true],
    ["javascript:alert(1)", false],
    ["data:audio/wav;base64,AA==", false],
    ["blob:https://a/1", false],
    ["", false],
  ])("plays %j: %s", (url, playable) => {
    expect(playableVoiceUrl(url)).toBe(playable);
  });

  it("loads a new address once, restarts a known one from the start, and plays only the latest", async () => {
    const audios: (HTMLAudioElement & { plays: number })[] = [];
    const errors: string[] = [];
    const player = new PronunciationPlayer(
      { onLoading: () => undefined, onError: (key) => errors.push(key) },
      (url) => {
        const audio = Object.assign(document.createElement("audio"), { plays: 0 });
        audio.src = url;
        audio.load = () => undefined;
        audio.pause = () => undefined;
        audio.play = async () => void audio.plays++;
        audios.push(audio);
        return audio;
      },
    );
    player.play("https://a.example/1.wav");
    player.play("https://a.example/2.wav");
    audios[0]!.dispatchEvent(new Event("canplaythrough"));
    audios[1]!.dispatchEvent(new Event("canplaythrough"));
    expect(audios.map((a) => a.plays)).toEqual([0, 1]);
    audios[1]!.currentTime = 3;
    player.play("https://a.example/2.wav");
    expect([audios.length, audios[1]!.plays, audios[1]!.currentTime]).toEqual([2, 2, 0]);
    player.play("javascript:alert(1)");
    player.play("https://a.example/3.wav");
    audios[2]!.dispatchEvent(new Event("error"));
    expect(errors).toEqual(["translation_err_no_voice", "translation_err_play_failed"]);
    player.dispose();
  });
});

describe("the card", () => {
  afterEach(() => {
    cleanup();
    answered.pending.length = 0;
  });

  const selection = (text: string) => {
    const doc = document.implementation.createHTMLDocument("book");
    doc.body.innerHTML = `<p>${text}</p>`;
    const range = doc.createRange();
    range.selectNodeContents(doc.querySelector("p")!);
    return range;
  };
  const card = (range: Range, text: string) => (
    <App>
      <TranslationCard
        bookKey="k"
        range={range}
        text={text}
        popup={{ left: 10, top: 10, width: 100, height: 80 }}
      />
    </App>
  );

  it("shows only the latest request's answer", async () => {
    const first = selection("The first sentence is here, with more words after it.");
    const second = selection("The second sentence is here, with more words after it.");
    const view = render(card(first, "first"));
    view.rerender(card(second, "second"));
    expect(answered.pending).toHaveLength(2);
    await act(async () => answered.pending[1]!.resolve(answer({ txtTrans: "SECOND" })));
    await act(async () => answered.pending[0]!.resolve(answer({ txtTrans: "FIRST" })));
    expect(screen.getByTestId("translation-card").textContent).toContain("SECOND");
    expect(screen.getByTestId("translation-card").textContent).not.toContain("FIRST");
  });

  it.each([
    [
      "a failure",
      (p: (typeof answered.pending)[number]) => p.reject(new TranslationFailed("x")),
      "Failed to fetch translation",
    ],
    ["an empty answer", (p: (typeof answered.pending)[number]) => p.resolve(answer()), "No translation data"],
  ])("says so for %s", async (_name, settle, key) => {
    render(card(selection("Some sentence to translate, long enough to be one."), "x"));
    await act(async () => settle(answered.pending[0]!));
    expect(screen.getByTestId("translation-card").textContent).toBe(key);
  });

  it("says the text is empty without a request for a blank selection", () => {
    render(card(selection("   "), " "));
    expect(answered.pending).toHaveLength(0);
    expect(screen.getByTestId("translation-card").textContent).toBe("Text cannot be empty");
  });

  it("shows a word's senses as text and a play button only for an http(s) voice", async () => {
    const range = selection("The lazy dog sleeps.");
    const text = range.startContainer.ownerDocument!.querySelector("p")!.firstChild!;
    range.setStart(text, 4);
    range.setEnd(text, 8);
    render(card(range, "lazy"));
    expect(answered.pending[0]!.request).toMatchObject({ word: "lazy", wordStartIndex: 4 });
    await act(async () =>
      answered.pending[0]!.resolve(
        answer({
          normalizedWord: "lazy",
          wordTrans: [{ posTag: "adj.", translation: "<b>懒</b>" }],
          wordTransInTxt: "懒惰的",
          isHasVoice: true,
          voiceUrl: "javascript:alert(1)",
        }),
      ),
    );
    const shown = screen.getByTestId("translation-card");
    expect(shown.textContent).toContain("Prototype: lazy");
    expect(shown.textContent).toContain("<b>懒</b>");
    expect(shown.querySelector("b")).toBeNull();
    expect(screen.queryByTestId("translation-play")).toBeNull();
    fireEvent.scroll(window);
  });
});
