// Fills the reader page's header slots.
import { fillReaderSlots } from "../slots";
import { HeaderEnd, HeaderStart } from "./Header";

fillReaderSlots({ HeaderStart, HeaderEnd });
