// Event-stream fixtures shared by the parser's unit tests and the account-service stand-in's
// writer: each is the exact bytes a server sends and the events a client must read from them.

export interface SseFixtureEvent {
  type: string;
  data: string;
  lastEventId: string;
}

export interface SseFixture {
  name: string;
  text: string;
  events: SseFixtureEvent[];
}

const message = (data: string, lastEventId = "", type = "message"): SseFixtureEvent => ({
  type,
  data,
  lastEventId,
});

export const sseFixtures: readonly SseFixture[] = [
  {
    name: "LF, with and without the blank after the colon",
    text: 'data: one\n\ndata:two\n\nevent: progress\ndata: {"done":1}\n\n',
    events: [message("one"), message("two"), message('{"done":1}', "", "progress")],
  },
  {
    name: "CRLF line ends",
    text: "data: 第一\r\ndata: 行\r\n\r\nid: 7\r\ndata: é\r\n\r\n",
    events: [message("第一\n行"), message("é", "7")],
  },
  {
    name: "lone CR line ends",
    text: "data: a\r\rdata: b\rid: x\r\r",
    events: [message("a"), message("b", "x")],
  },
  {
    name: "comments and heartbeats",
    text: ":\n\n: keep-alive\n\ndata: after 🙂\n: inside\n\n",
    events: [message("after 🙂")],
  },
  {
    name: "an id with NUL is ignored; an id without data sets it",
    text: "id: 1\ndata: a\n\nid: 2\u00003\ndata: b\n\nid: 9\n\ndata: c\n\n",
    events: [message("a", "1"), message("b", "1"), message("c", "9")],
  },
  {
    name: "blocks without data and an empty event name",
    text: "event: ping\n\nevent:\ndata: plain\n\nretry: 10\n\nfield-only\ndata\n\n",
    events: [message("plain"), message("")],
  },
];

export const encodedFixture = (fixture: SseFixture): Uint8Array => new TextEncoder().encode(fixture.text);
