// The streaming speech engine in our binary under the production page policy, against three
// speech stand-ins on 127.0.0.1 named as the region's speech endpoints: the token over https,
// sentences over wss, a handshake that hangs on the endpoint in use moves the next batch to
// another instance, every fault script ends without a hang, a session ended in the middle of a
// switch leaves no connection open, and neither the session log nor the page's storage holds a
// token, the key or an "authorization=" query.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { poll } from "../support/processes";
import { launcherBinary } from "../support/serviceShell";
import { launchSpeechShell, type SpeechShell } from "../support/speechShell";
import { QUICK_FAULT_SCRIPTS } from "../support/speechService";
import { callPage } from "../support/testBundle";

const FIVE = "One little word. Two little words. Three little words here. Four of them now. Five is last.";

interface ReadResult {
  sentences: { textSeq: number; text: string; bytes: number }[];
  activeEndpoint: string | null;
  secureContext: boolean;
}

describe.skipIf(!existsSync(launcherBinary))("speech engine in our binary", () => {
  let road: SpeechShell;
  const call = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(road.shell.session, "speechShell", name, args, { serialise: true });

  beforeAll(async () => {
    road = await launchSpeechShell("tests/support/speechShellPage.ts", "SpeechShell");
  });
  afterAll(() => road?.stop());

  it("reads over wss with a token over https, fails over from a hanging handshake and leaves no socket", async () => {
    const { speech, shell, credentials } = road;
    const urls = speech.map((service) => service.wsUrl);
    expect(await call<string[]>("setUp")).toEqual(urls);

    const first = await call<ReadResult>("read", FIVE, false);
    expect(first.secureContext).toBe(true);
    expect(first.sentences.map((sentence) => sentence.textSeq)).toEqual([0, 1, 2, 3, 4]);
    expect(first.sentences.every((sentence) => sentence.bytes > 44)).toBe(true);
    expect(first.activeEndpoint).toBe(urls[0]);
    expect(speech[0]!.log.tokens.map((token) => token.ok)).toEqual([true]);
    expect(speech[0]!.log.requests.map((request) => request.text)).toEqual([FIVE]);

    speech[0]!.setFaults({ handshakeHang: true, times: 100 });
    const second = await call<ReadResult>("read", "After the switch. It goes on.", true);
    expect(second.sentences.map((sentence) => sentence.text)).toEqual(["After the switch.", "It goes on."]);
    expect(urls.slice(1)).toContain(second.activeEndpoint);
    const serving = speech.find((service) => service.wsUrl === second.activeEndpoint)!;
    expect(serving.log.requests.map((request) => request.text)).toEqual(["After the switch. It goes on."]);

    const exceptions = await poll(
      () => {
        // Only the speech engine's own: other features of the page may meet calls this stand-in does not serve.
        const found = shell.home
          .sessionLog()
          .filter(
            (entry) =>
              entry.event === "app.business_exception" &&
              String((entry.metadata as { eventType?: unknown } | undefined)?.eventType ?? "").startsWith(
                "TTS_",
              ),
          );
        return found.length >= 2 ? found : undefined;
      },
      { what: "the business exceptions in the session log" },
    );
    expect(exceptions.map((entry) => entry.metadata)).toEqual([
      { eventType: "TTS_FAILED" },
      { eventType: "TTS_ENDPOINT_CIRCUIT_OPEN" },
    ]);

    // Every fault script once, on every instance, for the scan at the end.
    for (const faults of QUICK_FAULT_SCRIPTS) {
      for (const service of speech) service.setFaults(faults);
      const outcome = await call<string>("readQuietly", FIVE);
      expect([faults, outcome]).toEqual([faults, expect.stringMatching(/^(ok|Error)$/)]);
    }

    for (const service of speech) service.setFaults({ handshakeLatencyMs: 1500, times: 100 });
    expect(await call("disconnectMidSwitch")).toEqual({ switched: false, connected: false });
    await poll(
      () =>
        speech.every((service) => service.log.connections.every((entry) => entry.closedAt !== undefined)) ||
        undefined,
      { what: "every speech connection to close", timeoutMs: 15_000 },
    );

    const { violations, stored } = await call<{ violations: string[]; stored: string }>("finish");
    expect(violations).toEqual([]);
    const log = JSON.stringify(shell.home.sessionLog());
    const tokens = [...speech[0]!.book.issued];
    expect(tokens.length).toBeGreaterThan(1);
    for (const secret of [...tokens, credentials.appKey, "authorization="]) {
      expect(log).not.toContain(secret);
      expect(stored).not.toContain(secret);
    }
  });
});
