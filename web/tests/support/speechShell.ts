// Our binary with three speech stand-ins on 127.0.0.1 as its region's speech endpoints (the
// service launcher, beside the account-service stand-in), a page bundle built with the speech
// build settings pointing at the first instance's token endpoint, and a fresh credential pair.
import { randomBytes } from "node:crypto";
import { AccountService } from "./accountService";
import { launchServiceShell, type LaunchedShell } from "./serviceShell";
import { SpeechService, TokenBook } from "./speechService";
import { bundleTestPage } from "./testBundle";
import { buildWebResources } from "./webResources";

export interface SpeechShell {
  account: AccountService;
  speech: SpeechService[];
  shell: LaunchedShell;
  credentials: { appId: string; appKey: string };
  stop(): Promise<void>;
}

/** Launches the binary and loads the bundle of `entry`, whose IIFE is named `globalName`. */
export async function launchSpeechShell(entry: string, globalName: string): Promise<SpeechShell> {
  const credentials = {
    appId: randomBytes(16).toString("hex").toUpperCase(),
    appKey: randomBytes(16).toString("hex").toUpperCase(),
  };
  const account = await AccountService.start();
  const book = new TokenBook();
  const speech = await Promise.all(
    [0, 1, 2].map(() => SpeechService.start({ credentials, book, tls: account.tls })),
  );
  const setting = (name: string, value: string) => [`import.meta.env.${name}`, JSON.stringify(value)];
  const stop = async (shell?: LaunchedShell) => {
    await shell?.stop();
    shell?.home.remove();
    for (const service of speech) await service.stop();
    await account.stop();
  };
  let shell: LaunchedShell | undefined;
  try {
    const bundle = await bundleTestPage(
      entry,
      globalName,
      Object.fromEntries([
        setting("VITE_QV_TTS_OVERSEAS_TOKEN_URL", `${speech[0]!.origin}/sys-audio-gateway/token/get`),
        setting("VITE_QV_TTS_APP_ID", credentials.appId),
        setting("VITE_QV_TTS_APP_KEY", credentials.appKey),
      ]),
    );
    shell = await launchServiceShell(account, undefined, {
      QV_TEST_SPEECH_ORIGIN: speech[0]!.origin,
      QV_TEST_SPEECH_ENDPOINTS: speech.map((service) => service.wsUrl).join(" "),
      TZ: "UTC",
    });
    await shell.session.setTimeouts({ script: 600_000 });
    await shell.session.execute(bundle);
    const launched = shell;
    return { account, speech, shell: launched, credentials, stop: () => stop(launched) };
  } catch (error) {
    await stop(shell);
    throw error;
  }
}

/** The whole application beside one speech stand-in (see `launchReadAloudShell`). */
export interface ReadAloudShell {
  speech: SpeechService;
  /** Further speech stand-ins that take the same tokens (host overrides). */
  hosts: SpeechService[];
  shell: LaunchedShell;
  /** Stops the application, removes its home and build, and stops the speech stand-in. */
  stop(): Promise<void>;
}

/**
 * The application itself, built with one speech stand-in's token address and a fresh credential
 * pair and pointed at its endpoints, with `account` as its account service (whatever the test
 * mounted on it stays).
 */
export async function launchReadAloudShell(
  account: AccountService,
  {
    hosts: hostCount = 0,
    beforeLaunch,
  }: { hosts?: number; beforeLaunch?: (hosts: SpeechService[]) => void } = {},
): Promise<ReadAloudShell> {
  const credentials = {
    appId: randomBytes(16).toString("hex").toUpperCase(),
    appKey: randomBytes(16).toString("hex").toUpperCase(),
  };
  const book = new TokenBook();
  const speech = await SpeechService.start({ credentials, book, tls: account.tls });
  const hosts = await Promise.all(
    Array.from({ length: hostCount }, () => SpeechService.start({ credentials, book, tls: account.tls })),
  );
  const stopHosts = async () => {
    for (const host of hosts) await host.stop();
  };
  beforeLaunch?.(hosts);
  const resources = await buildWebResources({
    VITE_QV_TTS_OVERSEAS_TOKEN_URL: `${speech.origin}/sys-audio-gateway/token/get`,
    VITE_QV_TTS_APP_ID: credentials.appId,
    VITE_QV_TTS_APP_KEY: credentials.appKey,
  }).catch(async (error: unknown) => {
    await speech.stop();
    await stopHosts();
    throw error;
  });
  const shell = await launchServiceShell(account, undefined, {
    QV_TEST_SPEECH_ORIGIN: speech.origin,
    QV_TEST_SPEECH_ENDPOINTS: speech.wsUrl,
    QV_TEST_WEB_RESOURCES: resources.file,
    TZ: "UTC",
  }).catch(async (error: unknown) => {
    await speech.stop();
    await stopHosts();
    resources.remove();
    throw error;
  });
  return {
    speech,
    hosts,
    shell,
    async stop() {
      await shell.stop().catch(() => undefined);
      shell.home.remove();
      await speech.stop();
      await stopHosts();
      resources.remove();
    },
  };
}
