import "../../support/nodeBlob";
import { describe, expect, it } from "vitest";
import { multipartBody } from "@/app/library/profiles/profileApi";

// What a service's form parser reads back from the body: field values and file names and bytes.
async function parse(fields: [string, string | File][]) {
  const { body, type } = multipartBody(fields);
  const form = await new Response(await body.arrayBuffer(), { headers: { "content-type": type } }).formData();
  return Promise.all(
    [...form.entries()].map(async ([name, value]) =>
      typeof value === "string"
        ? [name, value]
        : [name, value.name, value.type, new Uint8Array(await value.arrayBuffer())],
    ),
  );
}

describe("profile update body", () => {
  const bytes = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x2d, 0x2d]);
  it.each<[string, [string, string | File][], unknown[]]>([
    ["a nickname", [["nickname", "Ann Reader"]], [["nickname", "Ann Reader"]]],
    [
      "a nickname with line breaks, dashes and non-Latin text",
      [["nickname", "a\r\n--b\n读者"]],
      [["nickname", "a\r\n--b\n读者"]],
    ],
    [
      "an avatar whose bytes hold line ends and dashes",
      [["avatar", new File([bytes], "avatar.png", { type: "image/png" })]],
      [["avatar", "avatar.png", "image/png", bytes]],
    ],
    [
      "both, a file name with a quote and a line break (encoded in its header)",
      [
        ["nickname", "Ann"],
        ["avatar", new File([bytes], 'a"b\r\n.png', { type: "image/png" })],
      ],
      [
        ["nickname", "Ann"],
        ["avatar", 'a"b\r\n.png', "image/png", bytes],
      ],
    ],
  ])("%s reads back as sent", async (_case, fields, expected) => {
    expect(await parse(fields)).toEqual(expected);
  });

  it("keeps a file name inside its quotes and its header line", async () => {
    const { body } = multipartBody([["avatar", new File([bytes], 'a"b\r\n.png', { type: "image/png" })]]);
    expect(await body.text()).toContain(
      'Content-Disposition: form-data; name="avatar"; filename="a%22b%0D%0A.png"\r\n',
    );
  });

  it("uses a boundary of its own each time", () => {
    expect(multipartBody([]).type).not.toBe(multipartBody([]).type);
    expect(multipartBody([]).type).toMatch(/^multipart\/form-data; boundary=----QuorvelForm[0-9a-f]{32}$/);
  });
});
