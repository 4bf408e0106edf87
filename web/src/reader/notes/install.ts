// Fills the annotator slot, the notes drawer and the header's notes toggle.
import { fillHeaderPosition } from "../header/positions";
import { fillReaderSlots } from "../slots";
import { Annotator } from "./Annotator";
import { NotesDrawer, NotesToggle } from "./NotesDrawer";

fillReaderSlots({ Annotator, drawers: { notes: { title: "reader_highlight_notes", Body: NotesDrawer } } });
fillHeaderPosition("notes", NotesToggle);
