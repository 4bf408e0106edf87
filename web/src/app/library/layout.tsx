// The library layout that wraps every page at or below "/library"; until its sidebar and
// feedback drawer are built it holds the page only.
import type { ReactNode } from "react";

export default function LibraryLayout({ children }: { children?: ReactNode }) {
  return <div className="library-layout">{children}</div>;
}
