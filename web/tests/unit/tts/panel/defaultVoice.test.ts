import { describe, expect, it } from "vitest";
import { betterDefaultVoice, type DefaultVoiceFacts } from "@/tts/panel/defaultVoice";
import { fromClone, fromCloud, type ClonedVoice } from "@/tts/voices/shape";

const clone = (ttsId: string, lang: string, status = 1): ClonedVoice => ({
  voiceId: ttsId.length,
  ttsId,
  title: `My ${ttsId}`,
  lang,
  status,
});
const cloud = (voiceEngine: string, lang: string) =>
  fromCloud({ id: voiceEngine.length, name: voiceEngine, voiceEngine, lang, voiceType: "PUBLIC" } as never);
const chosen = { voiceEngine: "en-ava", lang: "en-US" };
const mine = clone("clone-en", "en");

describe("the voice in place of the first voice of the book's language", () => {
  it.each<[string, Partial<DefaultVoiceFacts>, unknown]>([
    [
      "the synced voice, a ready clone, with its widened language",
      { synced: "clone-en", clones: [mine], recent: [cloud("en-guy", "en-US")] },
      { kind: "clone", voiceEngine: "clone-en", lang: "en-US", name: "My clone-en" },
    ],
    [
      "the synced voice by its id when no ready clone has it",
      { synced: "clone-en", clones: [clone("clone-en", "en", 3)] },
      "clone-en",
    ],
    ["nothing when the synced voice is the default", { synced: "en-ava" }, undefined],
    [
      "the latest recent voice when it is a clone",
      { recent: [fromClone(clone("clone-fr", "fr")), cloud("en-guy", "en-US")] },
      { kind: "clone", voiceEngine: "clone-fr", lang: "fr-FR" },
    ],
    [
      "the first recent voice of the default's language",
      { recent: [cloud("fr-denise", "fr-FR"), cloud("en-guy", "en-GB"), cloud("en-amy", "en_us")] },
      { kind: "cloud", voiceEngine: "en-amy" },
    ],
    [
      "a bare language code widened to its locale",
      { recent: [cloud("en-guy", "en-GB"), cloud("en-bare", "en")] },
      { kind: "cloud", voiceEngine: "en-bare" },
    ],
    ["nothing for another locale of the language", { recent: [cloud("en-guy", "en-GB")] }, undefined],
    [
      "nothing when that voice is the default",
      { recent: [cloud("en-ava", "en-US"), cloud("en-guy", "en-US")] },
      undefined,
    ],
    ["nothing without a recent voice of the language", { recent: [cloud("fr-denise", "fr-FR")] }, undefined],
    ["nothing without facts", {}, undefined],
  ])("%s", (_, facts, expected) => {
    const picked = betterDefaultVoice({ chosen, clones: [], recent: [], ...facts });
    if (expected && typeof expected === "object") expect(picked).toMatchObject(expected);
    else expect(picked).toBe(expected);
  });
});
