import { describe, expect, it } from "vitest";
import { redactText, sanitizeValue } from "@/log";

describe("redactText", () => {
  it.each([
    // local paths
    ["open /Users/alice/Books/Dune.epub failed", "open [LOCAL_PATH] failed"],
    ["cwd=/home/bob/.config/quorvel done", "cwd=[LOCAL_PATH] done"],
    ['at "/tmp/x y"', 'at "[LOCAL_PATH] y"'],
    ["C:\\Users\\carol\\book.pdf", "[LOCAL_PATH]"],
    ["d:/library/x", "[LOCAL_PATH]"],
    ["\\\\server\\share\\file", "[LOCAL_PATH]"],
    ["file:///var/lib/x", "file://[LOCAL_PATH]"],
    ["https://example.com/home/page", "https://example.com/home/page"],
    ["/library/notes", "/library/notes"],
    // book file names
    ["imported My_Book.EPUB and x.azw3, not y.epubx", "imported [FILE] and [FILE], not y.epubx"],
    ["https://cdn.example.com/books/novel.fb2", "https://cdn.example.com/books/[FILE]"],
    // URL query secrets
    ["/cb?code=abc123&state=xyz&lang=en", "/cb?code=[REDACTED]&state=[REDACTED]&lang=en"],
    [
      "?access_token=a&refresh-token=b&accesstoken=c&Token=d",
      "?access_token=[REDACTED]&refresh-token=[REDACTED]&accesstoken=[REDACTED]&Token=[REDACTED]",
    ],
    ["?authorization=x#top", "?authorization=[REDACTED]#top"],
    ["?codes=1&zipcode=2", "?codes=1&zipcode=2"],
    // bearer
    ["Authorization Bearer eyJhbGciOi.J9x-_~+/= next", "Authorization Bearer [REDACTED] next"],
    // speech tokens, bare or in a URL's path or fragment
    ["WebSocket speech-auth-v2 eyJ0.a-b_c= failed", "WebSocket speech-auth-v2 [REDACTED] failed"],
    ["wss://h/x#speech-auth-v2+tok%2Fx%3D end", "wss://h/x#speech-auth-v2 [REDACTED] end"],
    ["SPEECH-AUTH-V2%20abc", "speech-auth-v2 [REDACTED]"],
    // key: value
    ["password: hunter2, next", "password: [REDACTED], next"],
    ["{token=abc;x=1", "{token=[REDACTED];x=1"],
    ["cookie = a=b c", "cookie = [REDACTED] c"],
    ['{"secret":"s3"}', '{"secret":[REDACTED]'],
    ["mypassword: kept", "mypassword: kept"],
    // e-mail
    ["mail first.last+tag@mail.example.co.uk now", "mail [EMAIL] now"],
    ["not@mail", "not@mail"],
  ])("%s", (input, expected) => {
    expect(redactText(input)).toBe(expected);
  });

  it("applies the rules in their order", () => {
    expect(redactText("/Users/a/b.epub?code=1")).toBe("[LOCAL_PATH]");
    expect(redactText("x.pdf?token=1 a@b.io")).toBe("[FILE]?token=[REDACTED] [EMAIL]");
  });

  it("cuts to 8,192 characters without leaving half a surrogate pair", () => {
    expect(redactText("a".repeat(9000))).toHaveLength(8192);
    const cut = redactText(`${"a".repeat(8191)}😀`);
    expect(cut).toBe("a".repeat(8191));
    expect(redactText("lone \uD800 and \uDC00")).toBe("lone \uFFFD and \uFFFD");
    expect(redactText("pair 😀")).toBe("pair 😀");
  });
});

describe("sanitizeValue", () => {
  it.each([
    "authorization",
    "Cookie",
    "accessToken",
    "password",
    "clientSecret",
    "code",
    "auth_code",
    "content",
    "body",
    "note",
    "text",
    "filePath",
    "file",
    "filename",
    "source",
    "ssml",
    "email",
    "username",
  ])("withholds the value under %s", (key) => {
    expect(sanitizeValue({ [key]: { nested: 1 } })).toEqual({ [key]: "[REDACTED]" });
  });

  it.each(["errorCode", "codec", "operationId", "status", "elapsedMs"])("keeps the value under %s", (key) => {
    expect(sanitizeValue({ [key]: 7 })).toEqual({ [key]: 7 });
  });

  it("redacts texts and keys, converts what JSON cannot carry", () => {
    const symbol = Symbol("s");
    expect(
      sanitizeValue({
        message: "see /home/u/x",
        "/home/u/key": 1,
        big: 12345678901234567890n,
        fn: () => 1,
        sym: symbol,
        none: undefined,
        nothing: null,
        flag: true,
        count: 3.5,
      }),
    ).toEqual({
      message: "see [LOCAL_PATH]",
      "[LOCAL_PATH]": 1,
      big: "12345678901234567890",
      fn: "[Unsupported]",
      sym: "[Unsupported]",
      none: "[Unsupported]",
      nothing: null,
      flag: true,
      count: 3.5,
    });
  });

  it("stops below depth 6", () => {
    const deep = { a: { b: { c: { d: { e: { f: { g: { h: 1 } } } } } } } };
    expect(sanitizeValue(deep)).toEqual({ a: { b: { c: { d: { e: { f: { g: "[MAX_DEPTH]" } } } } } } });
    expect(sanitizeValue([[[[[[[1]]]]]]])).toEqual([[[[[[["[MAX_DEPTH]"]]]]]]]);
  });

  it("marks only objects on the current path as circular", () => {
    const shared = { x: 1 };
    const loop: Record<string, unknown> = { name: "loop", twice: [shared, shared] };
    loop.self = loop;
    loop.child = { back: loop };
    expect(sanitizeValue(loop)).toEqual({
      name: "loop",
      twice: [{ x: 1 }, { x: 1 }],
      self: "[Circular]",
      child: { back: "[Circular]" },
    });
  });

  it("writes accessors and throwing values as markers", () => {
    const value = {
      get live() {
        throw new Error("never read");
      },
    };
    const hostile = new Proxy(
      {},
      {
        ownKeys() {
          throw new Error("no keys");
        },
      },
    );
    expect(sanitizeValue({ value, hostile })).toEqual({
      value: { live: "[Accessor]" },
      hostile: "[Unserializable]",
    });
  });

  it("writes errors as name, message and stack, redacted", () => {
    const error = new TypeError("cannot read /Users/a/b");
    error.stack = "TypeError: at /Users/a/app.js:1";
    expect(sanitizeValue({ error })).toEqual({
      error: { name: "TypeError", message: "cannot read [LOCAL_PATH]", stack: "TypeError: at [LOCAL_PATH]" },
    });
    const bare = new Error("no stack");
    bare.stack = undefined;
    expect(sanitizeValue(bare)).toEqual({ name: "Error", message: "no stack" });
  });

  it("keeps the first 50 elements and keys", () => {
    const list = Array.from({ length: 60 }, (_, index) => index);
    const record = Object.fromEntries(list.map((index) => [`k${index}`, index]));
    expect(sanitizeValue(list)).toEqual(list.slice(0, 50));
    expect(Object.keys(sanitizeValue(record) as object)).toEqual(
      list.slice(0, 50).map((index) => `k${index}`),
    );
  });
});
