import { describe, expect, it } from "vitest";
import {
  baseScale,
  clampCrop,
  countdownStart,
  cropOutput,
  cropSource,
  dragCrop,
  emailAcceptable,
  hashPassword,
  isSignedIn,
  nicknameError,
  profileLayout,
  wheelZoom,
} from "@/app/library/profiles/rules";

describe("account page layout", () => {
  it.each([
    {
      name: "guest",
      signedIn: false,
      user: null,
      region: "GLOBAL",
      rows: null,
      prompt: true,
      connections: false,
      readerId: null,
    },
    {
      name: "signed in, e-mail not linked",
      signedIn: true,
      user: { userId: "1", emailBindState: "NOT_BIND", readerId: 42 },
      region: "GLOBAL",
      rows: ["avatar", "nickname", "email", "delete"],
      prompt: false,
      connections: true,
      readerId: "42",
    },
    {
      name: "signed in with a password, CN",
      signedIn: true,
      user: { userId: "1", email_bind_state: "BOUND" },
      region: "CN",
      rows: ["avatar", "nickname", "email", "password", "delete"],
      prompt: false,
      connections: false,
      readerId: null,
    },
    {
      name: "needs a password",
      signedIn: true,
      user: { userId: "1", emailBindState: "BOUND_NEED_PASSWORD", readerId: "" },
      region: "GLOBAL",
      rows: ["avatar", "nickname", "email", "password", "delete"],
      prompt: false,
      connections: true,
      readerId: null,
    },
  ])("$name", ({ signedIn, user, region, rows, prompt, connections, readerId }) => {
    expect(profileLayout(signedIn, user, region)).toEqual({
      accountRows: rows,
      loginPrompt: prompt,
      general: ["theme", "language", "update"],
      connections,
      readerId,
    });
  });

  it.each([
    ["native-desktop-session", false, { userId: "1" }, true],
    ["native-desktop-guest", true, { guestId: "g" }, false],
    [null, false, { userId: "1" }, false],
    ["native-desktop-session", false, {}, false],
  ] as const)("token %s, guest %s, user %j: signed in %s", (token, guest, user, expected) => {
    expect(isSignedIn(token, guest, user)).toBe(expected);
  });
});

describe("nickname rules", () => {
  it.each([
    ["", "profile_nickname_empty"],
    ["   ", "profile_nickname_empty"],
    ["a".repeat(21), "profile_nickname_max_length"],
    [` ${"a".repeat(20)} `, null],
    ["reader 📚", "profile_nickname_emoji_not_supported"],
    ["❤️", "profile_nickname_emoji_not_supported"],
    ["读书人", null],
    ["<img src=x onerror=alert(1)>", "profile_nickname_max_length"],
    ["<b>x</b>", null],
  ])("%j → %s", (value, key) => {
    expect(nicknameError(value)).toBe(key);
  });
});

describe("avatar crop", () => {
  const W = 4000;
  const H = 3000;

  it("the base scale covers the hole; a wheel step is 0.08 within 1 to 4", () => {
    expect(baseScale(W, H)).toBeCloseTo(0.08);
    let state = { zoom: 1, offsetX: 0, offsetY: 0 };
    state = wheelZoom(state, 100, W, H);
    expect(state.zoom).toBe(1);
    for (let i = 0; i < 50; i++) state = wheelZoom(state, -100, W, H);
    expect(state.zoom).toBe(4);
    expect(wheelZoom({ zoom: 1.16, offsetX: 0, offsetY: 0 }, -1, W, H).zoom).toBe(1.24);
  });

  it("drag is clamped so the hole stays covered, and clamped again on zoom out", () => {
    const zoomed = dragCrop({ zoom: 4, offsetX: 0, offsetY: 0 }, 1e6, 1e6, W, H);
    // Scaled 1280 × 960: at most (1280 − 240) / 2 and (960 − 240) / 2.
    expect(zoomed).toEqual({ zoom: 4, offsetX: 520, offsetY: 360 });
    expect(clampCrop({ ...zoomed, zoom: 1 }, W, H)).toEqual({ zoom: 1, offsetX: 40, offsetY: 0 });
  });

  it.each([
    { state: { zoom: 1, offsetX: 0, offsetY: 0 }, rect: { x: 500, y: 0, width: 3000, height: 3000 } },
    { state: { zoom: 4, offsetX: 520, offsetY: 360 }, rect: { x: 0, y: 0, width: 750, height: 750 } },
    { state: { zoom: 4, offsetX: -520, offsetY: -360 }, rect: { x: 3250, y: 2250, width: 750, height: 750 } },
  ])("maps the hole back to image pixels: $state", ({ state, rect }) => {
    const got = cropSource(state, W, H);
    for (const key of ["x", "y", "width", "height"] as const) expect(got[key]).toBeCloseTo(rect[key], 6);
  });

  it.each([
    ["image/png", { type: "image/png", name: "avatar-crop.png" }],
    ["image/jpeg", { type: "image/jpeg", quality: 0.92, name: "avatar-crop.jpg" }],
  ])("%s is encoded as %j", (type, output) => {
    expect(cropOutput(type)).toEqual(output);
  });
});

describe("dialog rules", () => {
  it.each([
    ["a@b.co", true],
    ["first.last@mail.example.org", true],
    ["a b@c.de", false],
    ["a@b@c.de", false],
    ["@b.co", false],
    ["a@", false],
    ["a@bco", false],
    ["a@b.c", false],
    ["a@b.c1", false],
  ])("e-mail %j acceptable: %s", (value, ok) => {
    expect(emailAcceptable(value)).toBe(ok);
  });

  it.each([
    [120, 120],
    [30.7, 30],
    [0, 60],
    [-5, 60],
    [undefined, 60],
    ["90", 60],
    [Number.POSITIVE_INFINITY, 60],
  ])("countdown for expireIn %j starts at %d", (expireIn, start) => {
    expect(countdownStart(expireIn)).toBe(start);
  });

  it("the password hash is the 64-character lower-case SHA-256", async () => {
    const hash = await hashPassword("password");
    expect(hash).toBe("5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8");
    expect(await hashPassword("password")).toBe(hash);
  });
});
