// Fills the reader page's side-bar slot.
import { fillReaderSlots } from "../slots";
import { SideBar } from "./SideBar";

fillReaderSlots({ SideBar });
