// Fills the reader page's slots of the reading settings: the "Fonts & Layout" drawer.
import { fillReaderSlots } from "../slots";
import { SettingsPanel } from "./SettingsPanel";

fillReaderSlots({ drawers: { settings: { title: "reader_font_and_layout", Body: SettingsPanel } } });
