// The profile update: multipart form data with the fields given (no global error toast).
import { httpClient } from "@/services/httpClient";

export interface ProfileChanges {
  nickname?: string;
  avatar?: File;
}

// Names in a part's header are quoted; the characters that would end the quote or the header
// line are percent-encoded, as browsers encode them.
const quoted = (name: string) => `"${name.replace(/"/g, "%22").replace(/\r/g, "%0D").replace(/\n/g, "%0A")}"`;

/**
 * The form as one Blob under a boundary of its own. WebKitGTK cannot read a FormData that holds a
 * file back as a stream ("Unable to read form data blob"), and the authenticated fetch reads every
 * request body before sending it; a Blob it reads everywhere.
 */
export function multipartBody(fields: [string, string | File][]): { body: Blob; type: string } {
  const boundary = `----QuorvelForm${crypto.randomUUID().replace(/-/g, "")}`;
  const parts: BlobPart[] = [];
  for (const [name, value] of fields) {
    const disposition = `Content-Disposition: form-data; name=${quoted(name)}`;
    if (typeof value === "string") {
      parts.push(`--${boundary}\r\n${disposition}\r\n\r\n`, value, "\r\n");
      continue;
    }
    const type = value.type || "application/octet-stream";
    parts.push(
      `--${boundary}\r\n${disposition}; filename=${quoted(value.name)}\r\nContent-Type: ${type}\r\n\r\n`,
      value,
      "\r\n",
    );
  }
  parts.push(`--${boundary}--\r\n`);
  return { body: new Blob(parts), type: `multipart/form-data; boundary=${boundary}` };
}

export async function updateProfile(changes: ProfileChanges): Promise<Record<string, unknown> | null> {
  const fields: [string, string | File][] = [];
  if (changes.nickname) fields.push(["nickname", changes.nickname]);
  if (changes.avatar) fields.push(["avatar", changes.avatar]);
  const { body, type } = multipartBody(fields);
  const envelope = await httpClient.post<{ data?: unknown }>("/api/users/profile/update", body, {
    skipGlobalBusinessError: true,
    headers: { "Content-Type": type },
  });
  const data = envelope.data;
  return typeof data === "object" && data !== null && !Array.isArray(data)
    ? (data as Record<string, unknown>)
    : null;
}
