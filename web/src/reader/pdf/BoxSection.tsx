// The hidden developer section of a PDF's settings: the paragraph layer's box selection. Each
// switch is kept for the open book object and handed to its `setPdfBoxSelectionSettings`.
import { Switch } from "antd";
import { useState } from "react";
import { DEFAULT_BOX_SETTINGS, type BoxSettings } from "@/engine";
import type { ReaderSlotProps } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import { useSettingsReveal } from "../settings/reveal";

// Labels are the developer section's own, not interface texts.
const SWITCHES: { label: string; field: keyof BoxSettings; inverse?: boolean }[] = [
  { label: "段落框选", field: "paragraphBoxEnabled" },
  { label: "拆分段落", field: "paragraphSplitEnabled" },
  { label: "拆分高亮扩写", field: "paragraphSplitExpandEnabled" },
  { label: "字符框选", field: "characterBoxEnabled" },
  { label: "标点框选", field: "skipPunctuationCharacterBox", inverse: true },
  { label: "仅框选背景", field: "boxBackgroundOnly" },
];

interface BoxBook {
  isPDF?: boolean;
  setPdfBoxSelectionSettings?: (settings: Partial<BoxSettings>) => void;
}

const held = new WeakMap<object, BoxSettings>();

export function boxSettingsOf(book: object): BoxSettings {
  return held.get(book) ?? DEFAULT_BOX_SETTINGS;
}

export function setBoxSetting(book: BoxBook, field: keyof BoxSettings, value: boolean): BoxSettings {
  const next = { ...boxSettingsOf(book), [field]: value };
  held.set(book, next);
  book.setPdfBoxSelectionSettings?.(next);
  return next;
}

export function PdfBoxSection({ bookKey }: ReaderSlotProps) {
  const revealed = useSettingsReveal((state) => state.revealed);
  const book = useReaderStore((state) => state.viewStates[bookKey]?.view?.book ?? null) as BoxBook | null;
  const [settings, setSettings] = useState<BoxSettings | null>(null);
  if (!revealed || !book?.isPDF) return null;
  const current = settings ?? boxSettingsOf(book);
  return (
    <section className="reader-settings" data-testid="pdf-box-settings">
      <h4>PDF 框选</h4>
      {SWITCHES.map(({ label, field, inverse }) => (
        <div key={field} className="reader-settings-row-label">
          <span>{label}</span>
          <Switch
            aria-label={label}
            checked={inverse ? !current[field] : current[field]}
            onChange={(on: boolean) => setSettings(setBoxSetting(book, field, inverse ? !on : on))}
          />
        </div>
      ))}
    </section>
  );
}
