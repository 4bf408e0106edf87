// Fills the header's translation switch and more-menu item, and follows the reader's relocations.
import { eventBus } from "@/services";
import { READER_EVENTS } from "@/reader/events";
import { fillHeaderMenuItem, fillHeaderPosition } from "@/reader/header/positions";
import { fillReaderSlots } from "@/reader/slots";
import {
  attachTranslation,
  controller,
  sectionTranslationsChanged,
  TRANSLATION_EVENTS,
  translationTargetOf,
  uploadRequested,
} from "./app";
import { TranslationSwitch, openTranslationDialog, translatable } from "./TranslationSwitch";

fillHeaderPosition("translationSwitch", TranslationSwitch);
fillHeaderMenuItem("translation", {
  label: "translation_btn",
  shown: translatable,
  onSelect: openTranslationDialog,
});

fillReaderSlots({ attachTranslation, bookTranslationTarget: translationTargetOf });

const bookKeyOf = (event: CustomEvent<{ bookKey?: string }>) => event.detail?.bookKey;

eventBus.on(READER_EVENTS.relocate, (event: CustomEvent<{ bookKey?: string }>) => {
  const bookKey = bookKeyOf(event);
  if (bookKey) void controller.relocated(bookKey).catch((error: unknown) => console.error(error));
});
eventBus.on(READER_EVENTS.viewReloaded, (event: CustomEvent<{ bookKey?: string }>) => {
  const bookKey = bookKeyOf(event);
  if (bookKey) void controller.relocated(bookKey).catch((error: unknown) => console.error(error));
});
eventBus.on(TRANSLATION_EVENTS.runNow, (event: CustomEvent<{ bookKey?: string }>) => {
  const bookKey = bookKeyOf(event);
  if (bookKey) void controller.runNow(bookKey).catch((error: unknown) => console.error(error));
});
eventBus.on(TRANSLATION_EVENTS.uploadRequest, (event: CustomEvent<{ bookKey?: string }>) => {
  const bookKey = bookKeyOf(event);
  if (bookKey) void uploadRequested(bookKey).catch((error: unknown) => console.error(error));
});
eventBus.on(
  TRANSLATION_EVENTS.sectionUpdated,
  (event: CustomEvent<{ hash?: string; sectionIndex?: number }>) => {
    const { hash, sectionIndex } = event.detail ?? {};
    if (hash && typeof sectionIndex === "number") sectionTranslationsChanged(hash, sectionIndex);
  },
);
