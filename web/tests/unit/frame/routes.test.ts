import { describe, expect, it } from "vitest";
import { desktopPageOf, resolveRoute, shareCodeOf } from "@/frame/navigation/routes";

describe("route resolution", () => {
  it.each([
    ["/", "/", "/", false],
    ["/library", "/library", "/library", true],
    ["/library/", "/library", "/library", true],
    ["/library/notes/", "/library/notes", "/library/notes", true],
    ["/auth", "/auth", "/auth", false],
    ["/auth/", "/auth", "/auth", false],
    ["/auth/callback/x", "/auth", "/auth/callback/x", false],
    ["/s/abc", "share", "/s/abc", false],
    ["/s/abc/", "share", "/s/abc", false],
    ["/s/a/b", "/", "/s/a/b", false],
    ["/s/", "/", "/s", false],
    ["/nowhere", "/", "/nowhere", false],
    ["/library/unknown", "/", "/library/unknown", true],
    ["/reader", "/reader", "/reader", false],
  ])("%s resolves to page %s", (path, page, pathname, usesLibraryLayout) => {
    expect(resolveRoute(path)).toEqual({ page, pathname, usesLibraryLayout });
  });

  it.each([
    ["/s/abc", "abc"],
    ["/s/%E4%BD%A0%E5%A5%BD", "你好"],
    ["/s/a%20b/", "a b"],
    ["/s/%E0%A4%A", null],
    ["/s/%", null],
    ["/s/a/b", null],
    ["/library", null],
  ])("the share code of %s is %s", (path, code) => {
    expect(shareCodeOf(path)).toBe(code);
  });

  it.each([
    ["/library", "library"],
    ["/library/notes", "library"],
    ["/reader", "reader"],
    ["/auth", "auth"],
    ["/auth/x", "auth"],
    ["/authx", "other"],
    ["/", "other"],
  ])("%s is a %s page for the chrome", (path, area) => {
    expect(desktopPageOf(path)).toBe(area);
  });
});
