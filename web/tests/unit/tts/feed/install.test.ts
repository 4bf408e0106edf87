import { describe, expect, it } from "vitest";
import type { View } from "@/engine";
import { readerSlots } from "@/reader/slots";
import { useReadAloudStatusStore } from "@/tts/statusStore";
import "@/tts/install";

const bookView = (language: unknown, texts: string[], isPDF = false) =>
  ({
    book: {
      isPDF,
      metadata: { language },
      sections: texts.map((text) => ({
        createDocument: async () => new DOMParser().parseFromString(`<p>${text}</p>`, "text/html"),
      })),
    },
  }) as unknown as View;

describe("the book-language slots", () => {
  it("detect once per book, store the result with its fallback flag, and forget it", async () => {
    const english =
      "The quick brown fox jumps over the lazy dog while the children watch from the garden. ".repeat(8);
    await readerSlots().detectBookLanguage!("b1", bookView(["en"], ["", english, ""]));
    await readerSlots().detectBookLanguage!("b2", bookView([], [], true));
    const state = useReadAloudStatusStore.getState();
    expect([state.bookLangs.b1, state.bookLangFallbacks.b1]).toEqual(["en", false]);
    expect(readerSlots().bookLanguage!("b1")).toBe("en");
    expect(state.bookLangFallbacks.b2).toBe(true);
    expect(readerSlots().bookLanguage!("b2")).toBeUndefined();
    readerSlots().forgetBookLanguage!("b1");
    expect(useReadAloudStatusStore.getState().bookLangs).not.toHaveProperty("b1");
  });

  it("sample a section of many megabytes only from its shown document, never parsing it again", async () => {
    const french = "Le petit chat dort sur le canapé pendant que les enfants jouent dans le jardin. ".repeat(
      8,
    );
    const parsed: number[] = [];
    const view = (shown: number | null) =>
      ({
        book: {
          isPDF: false,
          metadata: { language: [] },
          sections: [0, 1, 2].map((index) => ({
            size: index === 1 ? 60 * 1024 * 1024 : 100,
            createDocument: async () => {
              parsed.push(index);
              return new DOMParser().parseFromString(`<p>${french}</p>`, "text/html");
            },
          })),
        },
        renderer: {
          getContents: () =>
            shown === null
              ? []
              : [{ index: shown, doc: new DOMParser().parseFromString(`<p>${french}</p>`, "text/html") }],
        },
      }) as unknown as View;
    await readerSlots().detectBookLanguage!("large-hidden", view(null));
    await readerSlots().detectBookLanguage!("large-shown", view(1));
    expect(parsed).not.toContain(1);
    expect(readerSlots().bookLanguage!("large-hidden")).toBe("fr");
    expect(readerSlots().bookLanguage!("large-shown")).toBe("fr");
  });
});
