// The account test page: the account dialogs' step machine, the avatar crop and profile update,
// the user information call and the usage-event client, driven through `window.authTest`.
import { cropAvatar } from "../../src/app/library/profiles/avatarCrop";
import { EmailDialogMachine, emailApi, type DialogKind } from "../../src/app/library/profiles/emailDialogs";
import { updateProfile } from "../../src/app/library/profiles/profileApi";
import { buildUsageEvent, createAnalyticsSender } from "../../src/frame/weblog/events";
import { fetchUserInfo } from "../../src/services/auth/client";

let machine: EmailDialogMachine | null = null;
const logged: unknown[] = [];

function failure(error: unknown) {
  const { code, message } = (error ?? {}) as { code?: unknown; message?: unknown };
  return { error: { code, message: message ?? String(error) } };
}

async function bigPng(width: number, height: number): Promise<Blob> {
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext("2d")!;
  context.fillStyle = "#0000ff";
  context.fillRect(0, 0, width, height);
  // The top-left quarter-tile is red: a crop dragged to that corner sees only red.
  context.fillStyle = "#ff0000";
  context.fillRect(0, 0, 1000, 1000);
  return canvas.convertToBlob({ type: "image/png" });
}

const api = {
  open(kind: DialogKind, email: string) {
    machine = new EmailDialogMachine(kind, email, {
      api: emailApi,
      log: (id, extra) => logged.push([id, extra?.result]),
      every: (callback, ms) => {
        const id = window.setInterval(callback, ms);
        return () => window.clearInterval(id);
      },
    });
    machine.open();
  },
  field(name: "email" | "password" | "currentPassword" | "code", value: string) {
    machine?.setField(name, value);
  },
  async primary() {
    await machine?.primary();
    return machine?.getState();
  },
  logged: () => logged,
  async avatar(zoom: number, offsetX: number, offsetY: number) {
    try {
      const source = new File([await bigPng(4000, 3000)], "big.png", { type: "image/png" });
      const avatar = await cropAvatar(source, { zoom, offsetX, offsetY });
      const pixels = await createImageBitmap(avatar);
      const probe = new OffscreenCanvas(1, 1).getContext("2d")!;
      probe.drawImage(pixels, 511, 511, 1, 1, 0, 0, 1, 1);
      const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
      const data = await updateProfile({ avatar });
      return { name: avatar.name, type: avatar.type, corner: [r, g, b], data };
    } catch (error) {
      return failure(error);
    }
  },
  async nickname(value: string) {
    try {
      return { data: await updateProfile({ nickname: value }) };
    } catch (error) {
      return failure(error);
    }
  },
  async userInfo() {
    try {
      return { data: await fetchUserInfo() };
    } catch (error) {
      return failure(error);
    }
  },
  async usage(endpoint: string) {
    const device = { deviceId: "dev-1", version: "1.1.0", osType: "linux", osVersion: "6", arch: "x86_64" };
    const event = buildUsageEvent(
      "webapp_libraryProfiles_show_page",
      { id: "webapp_libraryProfiles_show_page", action: "show" },
      { userId: "acc-1", email: "ann@mail.example" },
      device,
    );
    try {
      await createAnalyticsSender(endpoint)(event);
      return { sent: true };
    } catch (error) {
      return failure(error);
    }
  },
};

Object.assign(window, { authTest: api });
