// The PDF/text switch in the header's left group.
import { fillHeaderPosition } from "../header/positions";
import { PdfTextSwitch } from "./TextSwitch";

fillHeaderPosition("pdfTextSwitch", PdfTextSwitch);
import "./appDeps";
