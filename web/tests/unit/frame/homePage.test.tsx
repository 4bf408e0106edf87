import { render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import HomePage from "@/app/page";
import { setPath } from "./support";

describe("home page", () => {
  afterEach(() => setPath("/"));

  // The start-up's home page moves on to the shelf, but never from a page reached while it was
  // still loading (a link opened, a click on the side bar).
  it.each([
    ["/", "/library"],
    ["/index.html", "/library"],
    ["/library/profiles", "/library/profiles"],
    ["/reader", "/reader"],
  ])("at %s it leaves the location at %s", (path, expected) => {
    setPath(path);
    const view = render(<HomePage />);
    expect(window.location.pathname).toBe(expected);
    view.unmount();
  });
});
