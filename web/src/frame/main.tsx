// The entry module.
import { startApplication } from "./startup";

void startApplication();
