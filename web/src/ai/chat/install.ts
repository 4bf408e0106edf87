// Fills the reader's "ai" drawer with the assistant's panel and the header's assistant entry.
import { fillHeaderPosition } from "@/reader/header/positions";
import { fillReaderSlots } from "@/reader/slots";
import { AskAIButton } from "./AskAIButton";
import { ChatPanel } from "./ChatPanel";

fillReaderSlots({ drawers: { ai: { title: "ai_ask_ai", Body: ChatPanel } } });
fillHeaderPosition("aiEntry", AskAIButton);
