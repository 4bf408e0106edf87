// The translation card under the selection pop-up: a word's dictionary form, senses, meaning in
// context and pronunciation, or a sentence's translation. Only the latest request's answer shows.
import { App } from "antd";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import type { SelectionTranslationCardProps } from "@/reader/slots";
import type { TranslationRequest } from "./material";
import { PronunciationPlayer, playableVoiceUrl } from "./pronunciation";
import type { TranslationAnswer } from "./request";
import { answerFor, requestOfSelection } from "./selection";
import "./translate.css";

export const CARD_WIDTH = 320;
export const LOADING_HEIGHT = { word: 300, sentence: 240 } as const;
export const MAX_CARD_HEIGHT = 640;
const GAP = 8;

type CardState =
  | { status: "loading"; request: TranslationRequest }
  | { status: "shown"; request: TranslationRequest; answer: TranslationAnswer }
  | { status: "error"; request: TranslationRequest | null; message: string };

interface Result {
  request: TranslationRequest;
  /** null when the request failed. */
  answer: TranslationAnswer | null;
}

function cardState(request: TranslationRequest | null, result: Result | null): CardState {
  if (!request?.txt.trim()) return { status: "error", request, message: "translation_err_txt_empty" };
  if (result?.request !== request) return { status: "loading", request };
  return result.answer
    ? { status: "shown", request, answer: result.answer }
    : { status: "error", request, message: "translation_err_fetch_failed" };
}

function useWindowBox() {
  const [box, setBox] = useState(() => ({ width: window.innerWidth, height: window.innerHeight }));
  useEffect(() => {
    const update = () => setBox({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener("resize", update);
    window.addEventListener("scroll", update, true);
    return () => {
      window.removeEventListener("resize", update);
      window.removeEventListener("scroll", update, true);
    };
  }, []);
  return box;
}

const hasContent = (answer: TranslationAnswer, word: boolean) =>
  word
    ? Boolean(answer.normalizedWord || answer.wordTrans.length || answer.wordTransInTxt)
    : Boolean(answer.txtTrans);

export function TranslationCard({ bookKey, range, text, popup }: SelectionTranslationCardProps) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const [result, setResult] = useState<Result | null>(null);
  const [voiceLoading, setVoiceLoading] = useState(false);
  const player = useRef<PronunciationPlayer | null>(null);
  const windowBox = useWindowBox();

  useEffect(() => {
    const current = new PronunciationPlayer({
      onLoading: setVoiceLoading,
      onError: (key) => void message.error(t(key)),
    });
    player.current = current;
    return () => current.dispose();
  }, [message, t]);

  // `text` is a dependency too: the same range object may hold a new selection.
  const request = useMemo(() => {
    try {
      return requestOfSelection(bookKey, range);
    } catch (error) {
      console.error("the selection could not be read for translation", error);
      return null;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [bookKey, range, text]);

  useEffect(() => {
    if (!request?.txt.trim()) return;
    // Only the latest request's answer is shown.
    let latest = true;
    answerFor(request).then(
      (answer) => {
        if (latest) setResult({ request, answer });
      },
      (error: unknown) => {
        console.warn("translation failed", error);
        if (latest) setResult({ request, answer: null });
      },
    );
    return () => {
      latest = false;
    };
  }, [request]);

  const state = cardState(request, result);
  const isWord = Boolean(request?.word);
  const style = useMemo(() => {
    const left = Math.max(GAP, Math.min(popup.left, windowBox.width - CARD_WIDTH - GAP));
    const below = popup.top + popup.height + GAP;
    const height = state.status === "loading" ? LOADING_HEIGHT[isWord ? "word" : "sentence"] : undefined;
    const room = windowBox.height - below - GAP;
    const fitsBelow = room >= (height ?? LOADING_HEIGHT.sentence);
    const maxHeight = Math.min(MAX_CARD_HEIGHT, fitsBelow ? room : Math.max(popup.top - 2 * GAP, room));
    return {
      left,
      width: CARD_WIDTH,
      height,
      maxHeight,
      ...(fitsBelow ? { top: below } : { bottom: windowBox.height - popup.top + GAP }),
    };
  }, [popup, windowBox, state.status, isWord]);

  return (
    <div className="translation-card" data-testid="translation-card" data-state={state.status} style={style}>
      {state.status === "loading" ? <div className="translation-card-loading" aria-busy="true" /> : null}
      {state.status === "error" ? (
        <div className="translation-card-message" role="alert">
          {t(state.message)}
        </div>
      ) : null}
      {state.status === "shown" ? (
        hasContent(state.answer, isWord) ? (
          isWord ? (
            <WordAnswer
              request={state.request}
              answer={state.answer}
              voiceLoading={voiceLoading}
              onPlay={() => player.current?.play(state.answer.voiceUrl)}
            />
          ) : (
            <div className="translation-card-sentence">
              <p className="translation-card-context">{state.request.txt}</p>
              <p className="translation-card-translation">{state.answer.txtTrans}</p>
            </div>
          )
        ) : (
          <div className="translation-card-message">{t("translation_no_data")}</div>
        )
      ) : null}
    </div>
  );
}

function WordAnswer(props: {
  request: TranslationRequest;
  answer: TranslationAnswer;
  voiceLoading: boolean;
  onPlay: () => void;
}) {
  const { t } = useTranslation();
  const { request, answer } = props;
  const voice = answer.isHasVoice && playableVoiceUrl(answer.voiceUrl);
  return (
    <div className="translation-card-word">
      <div className="translation-card-head">
        <strong>{request.word}</strong>
        {voice ? (
          <button
            type="button"
            className="translation-card-play"
            data-testid="translation-play"
            aria-busy={props.voiceLoading}
            onClick={props.onPlay}
          >
            {props.voiceLoading ? "…" : "▶"}
          </button>
        ) : null}
      </div>
      {answer.normalizedWord ? (
        <p>
          {t("translation_word_prototype")} {answer.normalizedWord}
        </p>
      ) : null}
      {answer.wordTrans.length ? (
        <ul className="translation-card-senses">
          {answer.wordTrans.map((sense, index) => (
            <li key={index}>
              {sense.posTag ? <em>{sense.posTag}</em> : null} {sense.translation}
            </li>
          ))}
        </ul>
      ) : null}
      <p className="translation-card-context">{request.txt}</p>
      {answer.wordTransInTxt ? (
        <p>
          {t("translation_in_context")} {answer.wordTransInTxt}
        </p>
      ) : null}
    </div>
  );
}
