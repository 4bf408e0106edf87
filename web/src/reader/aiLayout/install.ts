// The AI layout button in the header's left group.
import { fillHeaderPosition } from "../header/positions";
import { applicationLayoutDeps } from "./appDeps";
import { AiLayoutSwitch, installLayoutDeps } from "./AiLayoutSwitch";

fillHeaderPosition("aiLayoutSwitch", AiLayoutSwitch);
installLayoutDeps(applicationLayoutDeps);
