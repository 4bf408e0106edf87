// Fills the header's bookmark button and the side bar's bookmarks tab.
import { fillHeaderPosition } from "../header/positions";
import { fillSideBarPane } from "../sidebar/panes";
import { BookmarkButton, BookmarksPane } from "./Bookmarks";

fillHeaderPosition("bookmark", BookmarkButton);
fillSideBarPane("bookmarks", BookmarksPane);
