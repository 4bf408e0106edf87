// The reader features that fill the page's slots (see slots.ts), imported once by the reader page.
// A feature adds its one import line here.
import "./settings/install";
import "./header/install";
import "./sidebar/install";
import "./input/install";
import "./footnotes/install";
import "./notes/install";
import "./bookmarks/install";
import "./search/install";
import "./statistics/install";
import "@/tts/install";
import "./pdf/install";
import "./conversion/install";
import "./aiLayout/install";
import "./fonts/install";
import "@/ai/chat/install";
import "@/ai/podcast/readerInstall";
import "@/ai/translate/install";
import "@/ai/bookTranslate/install";
