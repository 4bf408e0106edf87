// The shell's side of service access for Chromium pages: `get_api_session`,
// `get_webview_request_context` and `get_service_region` answered as the native side answers
// them, with tokens the account-service stand-in issued (so the stand-in accepts them).
import { createHash } from "node:crypto";
import type { AccountService } from "./accountService";
import type { CommandHandler } from "./chromium";

export interface ContextArgs {
  profileId: string;
  generation: number;
  rejectedVersion?: string;
  invalidate: boolean;
}

export interface ServiceBridge {
  handler: CommandHandler;
  contextCalls: ContextArgs[];
  session: { profileId: string; database: string; generation: number };
  /** Every access token handed to the page. */
  tokens: string[];
}

/** The credential version of a token: unpadded URL-safe Base64 of its SHA-256. */
export function credentialVersion(token: string): string {
  return createHash("sha256").update(token).digest("base64url");
}

export const deviceHeaders: Readonly<Record<string, string>> = Object.freeze({
  "x-client-region": "global",
  "x-client-sys-region": "US",
  "x-device-id": "9a0b8c7d-0000-4000-8000-000000000001",
  "x-lang": "en-US",
  "x-os": "linux/12/x86_64",
  "x-time-zone": "UTC",
  "x-user-agent": "PC/1.1.0",
  "x-v": "1.1.0",
});

export function serviceBridge(service: AccountService, options: { account?: boolean } = {}): ServiceBridge {
  const account = options.account ?? false;
  const session = {
    profileId: "7f1c0000-0000-4000-8000-00000000c0de",
    database: "AppFileSystem",
    generation: 3,
  };
  const tokens: string[] = [];
  const contextCalls: ContextArgs[] = [];
  const issue = () => {
    const token = account ? service.issueUserTokens().accessToken : service.issueGuestTokens().accessToken;
    tokens.push(token);
    return token;
  };
  let current = "";
  const context = (args: ContextArgs) => {
    if (args.profileId !== session.profileId || args.generation !== session.generation)
      throw { code: "API_SESSION_CHANGED", message: "The API session changed.", retryable: false };
    const rejected =
      args.rejectedVersion !== undefined && args.rejectedVersion === credentialVersion(current);
    if (args.invalidate && rejected) {
      service.revoke(current);
      current = "";
      throw {
        code: "AUTH_REAUTH_REQUIRED",
        message: "The desktop session is no longer valid. Sign in again.",
        retryable: false,
      };
    }
    if (!current || rejected) current = issue();
    return {
      refreshAfter: Date.now() + 3_600_000,
      baseUrl: `${service.origin}/`,
      headers: { ...deviceHeaders, "x-app-name": "quorvelai", [account ? "x-token" : "x-g-token"]: current },
      credentialVersion: credentialVersion(current),
      account,
    };
  };
  const handler: CommandHandler = (command, args) => {
    if (command === "get_api_session") return { ...session };
    if (command === "get_service_region")
      return {
        environment: "production",
        region: "GLOBAL",
        base: service.origin,
        source: "preset",
        ttsEndpoints: [],
      };
    if (command === "get_webview_request_context") {
      contextCalls.push(args as ContextArgs);
      return context(args as ContextArgs);
    }
    return undefined;
  };
  return { handler, contextCalls, session, tokens };
}

/**
 * The shell of a signed-in account for Chromium pages: the sign-in summary names the stand-in's
 * account, and the API session its database; everything else goes to `bridge`.
 */
export function signedInShell(service: AccountService, bridge: ServiceBridge): CommandHandler {
  const accountId = service.accountId;
  return (command, args) => {
    if (command === "get_auth_state")
      return {
        status: "authenticated",
        profile: { id: bridge.session.profileId, kind: "account", accountId },
        accountId,
        displayName: "Stand-in reader",
        accessExpiresAt: Date.now() + 3_600_000,
        error: null,
      };
    if (command === "get_api_session") return { ...bridge.session, database: accountId };
    return bridge.handler(command, args);
  };
}
