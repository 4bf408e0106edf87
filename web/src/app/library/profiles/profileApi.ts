// The profile update: multipart form data with the fields given (no global error toast).
import { httpClient } from "@/services/httpClient";

export interface ProfileChanges {
  nickname?: string;
  avatar?: File;
}

export async function updateProfile(changes: ProfileChanges): Promise<Record<string, unknown> | null> {
  const form = new FormData();
  if (changes.nickname) form.append("nickname", changes.nickname);
  if (changes.avatar) form.append("avatar", changes.avatar, changes.avatar.name);
  const envelope = await httpClient.post<{ data?: unknown }>("/api/users/profile/update", form, {
    skipGlobalBusinessError: true,
  });
  const data = envelope.data;
  return typeof data === "object" && data !== null && !Array.isArray(data)
    ? (data as Record<string, unknown>)
    : null;
}
