import { describe, expect, it } from "vitest";
import { CAPACITY_PATH, ConversionService, START_PATH } from "../../support/conversionService";

const ORIGIN = "https://localhost:1";
const AUTH = { "x-g-token": "guest" };

function standIn() {
  return new ConversionService(
    () => ORIGIN,
    (headers) => headers["x-g-token"] === "guest",
  );
}

async function data(service: ConversionService, method: string, path: string, body = "") {
  const answer = await service.answer(method, path, body, AUTH);
  return (answer?.envelope as { code: number; data: Record<string, unknown> | null }) ?? null;
}

describe("conversion stand-in", () => {
  it("walks a started book through its steps, a late answer older than the newest, then done with the EPUB", async () => {
    const service = standIn();
    service.script("b1", [
      { epubStatus: 1, status: "parsing_pdf", current: 3, total: 9 },
      { epubStatus: 1, status: "parsing_pdf", current: 1, total: 9, late: true },
      { epubStatus: 2 },
    ]);
    expect((await data(service, "GET", "/api/bookshelves/books/toepub/b1"))?.data).toEqual({ epubStatus: 0 });
    expect((await data(service, "POST", START_PATH, JSON.stringify({ bookId: "b1" })))?.code).toBe(0);
    const first = (await data(service, "GET", "/api/bookshelves/books/toepub/b1"))!.data!;
    const late = (await data(service, "GET", "/api/bookshelves/books/toepub/b1"))!.data!;
    const done = (await data(service, "GET", "/api/bookshelves/books/toepub/b1"))!.data!;
    const again = (await data(service, "GET", "/api/bookshelves/books/toepub/b1"))!.data!;
    expect(first).toMatchObject({ epubStatus: 1, current: 3 });
    expect(Date.parse(String(late.updatedAt))).toBeLessThan(Date.parse(String(first.updatedAt)));
    expect(done).toMatchObject({ epubStatus: 2, epubUrl: `${ORIGIN}/converted/b1.epub` });
    expect(again).toEqual(done);
    expect(service.statusCalls.map((call) => call.bookId)).toEqual(["b1", "b1", "b1", "b1", "b1"]);
    const file = await service.answer("GET", "/converted/b1.epub", "", {});
    expect(Buffer.from(file!.bytes!.subarray(0, 2)).toString()).toBe("PK");
  });

  it.each([
    { name: "status 3", steps: [{ epubStatus: 3 as const }], expected: { epubStatus: 3 } },
    { name: "status 4", steps: [{ epubStatus: 4 as const }], expected: { epubStatus: 4 } },
  ])("$name stays", async ({ steps, expected }) => {
    const service = standIn();
    service.script("b1", steps);
    await data(service, "POST", START_PATH, JSON.stringify({ bookId: "b1" }));
    for (let i = 0; i < 2; i += 1)
      expect((await data(service, "GET", "/api/bookshelves/books/toepub/b1"))?.data).toMatchObject(expected);
  });

  it("answers the capacity query, a refused start and a caller without a token", async () => {
    const service = standIn();
    service.isFull = true;
    expect((await data(service, "GET", CAPACITY_PATH))?.data).toEqual({ isFull: true });
    service.startCode = 1;
    expect((await data(service, "POST", START_PATH, JSON.stringify({ bookId: "b1" })))?.code).toBe(1);
    const stranger = await service.answer("GET", "/api/bookshelves/books/toepub/b1", "", {});
    expect((stranger?.envelope as { code: number }).code).toBe(200007);
    expect(await service.answer("GET", "/api/users", "", AUTH)).toBeNull();
  });
});
