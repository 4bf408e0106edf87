// The library route as the frame's tests see it: a page with its heading and a layout that only
// holds it, so that these tests stay about the frame and not about the library's own providers.
import type { ReactNode } from "react";

export default function LibraryStub({ children }: { children?: ReactNode }) {
  return children ?? <h1>My Shelf</h1>;
}
