// A stand-in of the update service, mounted on the account-service stand-in's origin (the origin
// the shell asks): the upgrade API, the release manifest and the package, signed in minisign's
// format with an Ed25519 key made for the test (node:crypto; nothing is kept on disk). The package
// can be held part-way, so that a test sees the download in progress, and every request is counted.
import { createHash, generateKeyPairSync, randomBytes, sign, type KeyObject } from "node:crypto";
import type { ServerResponse } from "node:http";
import type { MountedService } from "./accountService";

export const UPGRADE_PATH = "/api/configs/pc-upgrades";
export const MANIFEST_DIRECTORY = "/updates/";
const MANIFEST_PATH = `${MANIFEST_DIRECTORY}update-linux-x86_64.json`;

/** A minisign key pair: the shell's key setting and a signer of release packages. */
export interface UpdateKey {
  /** Base64 of the two-line public key file, as the shell's build setting holds it. */
  publicKeySetting: string;
  /** Base64 of the four-line signature file of `message` (its BLAKE2b-512 digest signed). */
  sign(message: Uint8Array, trustedComment?: string): string;
}

export function makeUpdateKey(): UpdateKey {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x as string, "base64url");
  const keyId = randomBytes(8);
  const keyLine = Buffer.concat([Buffer.from("Ed"), keyId, raw]).toString("base64");
  const keyFile = `untrusted comment: minisign public key of a test\n${keyLine}\n`;
  return {
    publicKeySetting: Buffer.from(keyFile).toString("base64"),
    sign: (message, trustedComment = "timestamp:0\tfile:package.zip") =>
      signatureText(privateKey, keyId, message, trustedComment),
  };
}

function signatureText(key: KeyObject, keyId: Buffer, message: Uint8Array, trusted: string): string {
  const digest = createHash("blake2b512").update(message).digest();
  const signature = sign(null, digest, key);
  const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), key);
  const file = [
    "untrusted comment: signature of a test package",
    Buffer.concat([Buffer.from("ED"), keyId, signature]).toString("base64"),
    `trusted comment: ${trusted}`,
    global.toString("base64"),
    "",
  ].join("\n");
  return Buffer.from(file).toString("base64");
}

export interface OfferedRelease {
  version: string;
  notes: string;
  mandatory?: boolean;
  /** The package's bytes; its signature is made with the service's key. */
  package: Buffer;
  /** Bytes sent before the body waits for `releasePackage` (none: sent whole). */
  holdAfter?: number;
}

export function createUpdateService(key: UpdateKey, origin: () => string) {
  let offered: OfferedRelease | null = null;
  let signature = "";
  const waiting: (() => void)[] = [];
  const log: { path: string; query: Record<string, string> }[] = [];

  const json = (response: ServerResponse, value: unknown) => {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify(value));
  };

  const sendPackage = (release: OfferedRelease, response: ServerResponse) => {
    response.writeHead(200, {
      "content-type": "application/zip",
      "content-length": String(release.package.length),
    });
    const cut = Math.min(release.holdAfter ?? release.package.length, release.package.length);
    response.write(release.package.subarray(0, cut));
    const rest = () => response.end(release.package.subarray(cut));
    if (cut === release.package.length) rest();
    else waiting.push(rest);
  };

  const handle: MountedService = (request, response) => {
    const url = new URL(request.url ?? "/", "https://localhost");
    if (request.method !== "GET") return false;
    const path = url.pathname;
    if (path !== UPGRADE_PATH && !path.startsWith(MANIFEST_DIRECTORY)) return false;
    log.push({ path, query: Object.fromEntries(url.searchParams) });
    const release = offered;
    if (path === UPGRADE_PATH) {
      json(
        response,
        release
          ? {
              code: 0,
              data: {
                needUpdate: 1,
                url: `${origin()}${MANIFEST_DIRECTORY}`,
                forceUpdate: release.mandatory ? 1 : 0,
                innerVersion: 18,
                content: release.notes,
              },
            }
          : { code: 0, data: null },
      );
    } else if (path === MANIFEST_PATH && release) {
      json(response, {
        version: release.version,
        pub_date: "2026-12-01T08:00:00Z",
        notes: release.notes,
        platforms: {
          "linux-x86_64": {
            url: `${origin()}${MANIFEST_DIRECTORY}quorvel-${release.version}.zip`,
            signature,
          },
        },
      });
    } else if (release && path === `${MANIFEST_DIRECTORY}quorvel-${release.version}.zip`) {
      sendPackage(release, response);
    } else {
      response.writeHead(404).end();
    }
    return true;
  };

  return {
    handle,
    log,
    /** Offers `release` from the next check on; null withdraws the offer. */
    offer(release: OfferedRelease | null) {
      offered = release;
      signature = release ? key.sign(release.package) : "";
    },
    /** Checks, manifest reads and package downloads so far. */
    count: (kind: "check" | "manifest" | "package") =>
      log.filter((entry) =>
        kind === "check"
          ? entry.path === UPGRADE_PATH
          : kind === "manifest"
            ? entry.path === MANIFEST_PATH
            : entry.path.endsWith(".zip"),
      ).length,
    heldPackages: () => waiting.length,
    releasePackage() {
      for (const rest of waiting.splice(0)) rest();
    },
  };
}

export type UpdateService = ReturnType<typeof createUpdateService>;
