// The forms of a typed password to try on a PDF. AES-256 files (revisions 5 and 6) take the
// password as its prepared UTF-8 bytes, at most 127 of them: writers that follow the standard
// prepare it (non-ASCII spaces become spaces, characters that stand for nothing go, the text is
// compatibility-normalised) and cut it, so a password typed in another normal form, with a soft
// hyphen or a no-break space, or longer than 127 bytes, must be tried in that form too. The
// renderer prepares the password itself for revision 6, but neither prepares it for revision 5 nor
// cuts it. Older revisions take the typed characters as they are, which is always tried first.

const NON_ASCII_SPACES = /[\u00a0\u1680\u2000-\u200b\u202f\u205f\u3000]/g;
// Characters that stand for nothing (joiners, variation selectors, the soft hyphen, ...).
const MAPPED_TO_NOTHING = new Set([
  0x00ad,
  0x034f,
  0x1806,
  0x180b,
  0x180c,
  0x180d,
  0x200c,
  0x200d,
  0x2060,
  0xfeff,
  ...Array.from({ length: 16 }, (_, i) => 0xfe00 + i),
]);
const MAX_PASSWORD_BYTES = 127;

/** The password prepared for AES-256 files: spaces mapped, ignorable characters removed, NFKC. */
export function preparePassword(password: string): string {
  const kept = [...password.replace(NON_ASCII_SPACES, " ")].filter(
    (char) => !MAPPED_TO_NOTHING.has(char.codePointAt(0)!),
  );
  return kept.join("").normalize("NFKC");
}

const encoder = new TextEncoder();

/** The longest start of the text whose UTF-8 form fits in `max` bytes, whole characters only. */
export function truncateUtf8(text: string, max = MAX_PASSWORD_BYTES): string {
  if (encoder.encode(text).length <= max) return text;
  let out = "";
  let bytes = 0;
  for (const char of text) {
    bytes += encoder.encode(char).length;
    if (bytes > max) break;
    out += char;
  }
  return out;
}

/** The forms to try, in order and without repeats: as typed, then prepared and cut. */
export function passwordCandidates(typed: string): string[] {
  return [...new Set([typed, truncateUtf8(typed), truncateUtf8(preparePassword(typed))])];
}
