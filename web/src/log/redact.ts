// The redaction rules of the page logger: texts are cut, local paths, book file
// names, secrets in URLs and in "key: value" texts and e-mail addresses are masked; values
// under sensitive keys are withheld, and any value is reduced to plain JSON data.

/** Texts are cut to this many characters before the rules run. */
export const MAX_TEXT_CHARACTERS = 8192;
/** Nesting deeper than this becomes "[MAX_DEPTH]". */
export const MAX_DEPTH = 6;
/** Arrays keep this many elements and objects this many keys. */
export const MAX_ITEMS = 50;

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** The text with every lone surrogate replaced by U+FFFD (the native JSON reader refuses them). */
export function wellFormed(text: string): string {
  return text.replace(LONE_SURROGATE, "\uFFFD");
}

/** The first `limit` UTF-16 units of the text, without a high surrogate left at the cut. */
export function cutText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let end = limit;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

// 1. Local paths: a drive letter ("C:\", "C:/") not inside a word (so "https://" stays), a "\\"
//    prefix, or one of the system's top folders after a "/" that does not continue a word or a
//    host name; up to the next blank or quote.
const LOCAL_PATH =
  /(?:(?<![A-Za-z0-9])[A-Za-z]:[\\/]|\\\\|(?<![A-Za-z0-9_.-])\/(?:Users|home|private|var|tmp|mnt|media|Volumes|opt|etc)\/)[^\s"'`]*/g;
// 2. Book file names: a whole run without blanks, slashes, backslashes and quotes, ending in a
//    book extension at a word end.
const BOOK_FILE = /(?<![^\s/\\"'`])[^\s/\\"'`]+\.(?:epub|pdf|txt|mobi|azw3|fb2|docx)\b/gi;
// 3. Secret URL query values.
const QUERY_SECRET = /([?&])((?:access|refresh)[_-]?token|token|authorization|code|state)=([^&#\s]*)/gi;
// 4. Bearer tokens, and speech tokens wherever they stand (WebKitGTK's console lines quote the
//    speech URL, and its token, in full; a blank in them may be written "+" or "%20").
const BEARER = /\bBearer\s+[A-Za-z0-9\-._~+/]+=*/gi;
const SPEECH_TOKEN = /\bspeech-auth-v2(?:\s|\+|%20)+[A-Za-z0-9\-._~+/%]+=*/gi;
// 5. "password: value", "token=value" … at the start or after a blank, "," or "{" (a quote
//    around the name, as in JSON texts, is allowed too).
const KEY_VALUE = /(^|[\s,{])(["']?)(password|secret|token|cookie|authorization)\2(\s*[:=]\s*)([^\s,;]+)/gi;
// 6. E-mail addresses.
const EMAIL = /(?<![\w.+-])[\w.+-]+@(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\.)+[A-Za-z]{2,}\b/g;

/** The text cut to 8,192 characters with the rules applied, in their order. */
export function redactText(text: string): string {
  let out = wellFormed(cutText(String(text), MAX_TEXT_CHARACTERS));
  out = out.replace(LOCAL_PATH, "[LOCAL_PATH]");
  out = out.replace(BOOK_FILE, "[FILE]");
  out = out.replace(QUERY_SECRET, (_match, lead: string, name: string) => `${lead}${name}=[REDACTED]`);
  out = out.replace(BEARER, "Bearer [REDACTED]");
  out = out.replace(SPEECH_TOKEN, "speech-auth-v2 [REDACTED]");
  out = out.replace(
    KEY_VALUE,
    (_match, lead: string, quote: string, name: string, separator: string) =>
      `${lead}${quote}${name}${quote}${separator}[REDACTED]`,
  );
  out = out.replace(EMAIL, "[EMAIL]");
  return out;
}

const SENSITIVE_ANYWHERE =
  /authorization|cookie|token|password|secret|content|body|note|text|path|file|filename|source|ssml|email|username/i;
const SENSITIVE_CODE = /(?:^|_)code$/i;

/** True for a key whose value is withheld whatever it is. */
export function isSensitiveKey(key: string): boolean {
  return SENSITIVE_ANYWHERE.test(key) || SENSITIVE_CODE.test(key);
}

function isError(value: object): value is Error {
  if (value instanceof Error) return true;
  try {
    return Object.prototype.toString.call(value) === "[object Error]";
  } catch {
    return false;
  }
}

function sanitizeError(error: Error): Record<string, string> {
  const out: Record<string, string> = {
    name: redactText(String(error.name)),
    message: redactText(String(error.message)),
  };
  const stack = error.stack;
  if (stack !== undefined && stack !== null && stack !== "") out.stack = redactText(String(stack));
  return out;
}

function sanitizeAt(value: unknown, key: string | undefined, depth: number, path: object[]): unknown {
  if (key !== undefined && isSensitiveKey(key)) return "[REDACTED]";
  if (depth > MAX_DEPTH) return "[MAX_DEPTH]";
  try {
    switch (typeof value) {
      case "string":
        return redactText(value);
      case "bigint":
        return value.toString();
      case "function":
      case "symbol":
      case "undefined":
        return "[Unsupported]";
      case "object":
        break;
      default:
        return value;
    }
    if (value === null) return null;
    if (path.includes(value)) return "[Circular]";
    if (isError(value)) return sanitizeError(value);
    if (value instanceof Date) return Number.isNaN(value.getTime()) ? "Invalid Date" : value.toISOString();
    path.push(value);
    try {
      if (Array.isArray(value)) {
        const out: unknown[] = [];
        const count = Math.min(value.length, MAX_ITEMS);
        for (let index = 0; index < count; index += 1)
          out.push(sanitizeAt(value[index], undefined, depth + 1, path));
        return out;
      }
      const out: Record<string, unknown> = {};
      for (const name of Object.keys(value).slice(0, MAX_ITEMS)) {
        const descriptor = Object.getOwnPropertyDescriptor(value, name);
        const safeName = redactText(name);
        if (!descriptor) continue;
        out[safeName] =
          "value" in descriptor
            ? sanitizeAt(descriptor.value, name, depth + 1, path)
            : isSensitiveKey(name)
              ? "[REDACTED]"
              : "[Accessor]";
      }
      return out;
    } finally {
      path.pop();
    }
  } catch {
    return "[Unserializable]";
  }
}

/**
 * The value as plain JSON data with the redaction rules applied: sensitive keys withheld, texts
 * redacted, big integers as decimal text, functions, symbols and undefined "[Unsupported]", an
 * object already on the path from the root "[Circular]", errors as {name, message, stack},
 * arrays and objects cut to 50 items, accessors "[Accessor]", nesting below depth 6
 * "[MAX_DEPTH]", anything that throws while read "[Unserializable]".
 */
export function sanitizeValue(value: unknown, key?: string): unknown {
  return sanitizeAt(value, key, 0, []);
}
