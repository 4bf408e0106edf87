// The reader features that fill the page's slots (see slots.ts), imported once by the reader page.
// A feature adds its one import line here.
import "./settings/install";
import "./header/install";
import "./sidebar/install";
import "./input/install";
import "./footnotes/install";
import "./search/install";
import "./statistics/install";
import "@/tts/install";
import "./fonts/install";
