// Fills the selection pop-up's translation: when it is offered, and the card it opens.
import { fillReaderSlots } from "@/reader/slots";
import { offeredFor, rememberOpen, wasLeftOpen } from "./selection";
import { TranslationCard } from "./TranslationCard";

fillReaderSlots({
  selectionTranslation: { offered: offeredFor, wasLeftOpen, rememberOpen, Card: TranslationCard },
});
