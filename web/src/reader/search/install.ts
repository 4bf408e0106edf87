// Fills the side bar's "search" tab.
import { fillSideBarPane } from "../sidebar/panes";
import { SearchPane } from "./SearchPane";

fillSideBarPane("search", SearchPane);
