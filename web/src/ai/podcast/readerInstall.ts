// Puts the creation centre's button into the reader's "ai" drawer header.
import { fillReaderSlots } from "@/reader/slots";
import { AIDrawerHeader } from "./CreationCenter";

fillReaderSlots({ drawers: { ai: { Header: AIDrawerHeader } } });
