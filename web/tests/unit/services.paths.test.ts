import { describe, expect, it } from "vitest";
import { isQuorvelServiceRequest, resolveQuorvelServicePath } from "@/services";

const page = window.location.origin;

describe("service paths", () => {
  it.each([
    ["/api", "/api"],
    ["/api/", "/api/"],
    ["/api/configs?x=1", "/api/configs?x=1"],
    ["/server/config/region", "/server/config/region"],
    ["/stat/events", "/stat/events"],
    ["/oss-proxy/a/b", "/oss-proxy/a/b"],
    ["/zxkf/messaging/file/v1/download", "/zxkf/messaging/file/v1/download"],
    ["/zxkf/messaging/file/v1/download/7", "/zxkf/messaging/file/v1/download/7"],
    ["api/configs", "/api/configs"],
    [`${page}/api/user`, "/api/user"],
    ["/api/x/../y", "/api/y"],
  ])("%s is the service path %s", (input, expected) => {
    expect(resolveQuorvelServicePath(input)).toBe(expected);
  });

  it.each([
    ["letters after a prefix", "/apis"],
    ["letters after the download path", "/zxkf/messaging/file/v1/downloads"],
    ["a fragment", "/api/configs#top"],
    ["an empty fragment", "/api/configs#"],
    ["another host", "https://elsewhere.test/api/configs"],
    ["another port", `${page.replace(/:\d+$/, "")}:1/api/configs`],
    ["protocol-relative", "//elsewhere.test/api/configs"],
    ["a backslash host", "/\\elsewhere.test/api"],
    ["user info", `${page.replace("://", "://user:pw@")}/api/configs`],
    ["a dot segment leaving the prefix", "/api/../private"],
    ["an encoded dot segment", "/api/%2e%2e/private"],
    ["an encoded slash", "/api%2F..%2Fprivate"],
    ["another path", "/library"],
    ["not a URL", "http://[::1"],
  ])("%s is refused", (_what, input) => {
    expect(resolveQuorvelServicePath(input)).toBeNull();
    expect(isQuorvelServiceRequest(input)).toBe(false);
  });

  it("reads URL objects and requests", () => {
    expect(resolveQuorvelServicePath(new URL("/api/a?b=c", page))).toBe("/api/a?b=c");
    expect(resolveQuorvelServicePath(new Request(`${page}/stat`))).toBe("/stat");
    expect(isQuorvelServiceRequest(new Request("https://elsewhere.test/api"))).toBe(false);
  });
});
