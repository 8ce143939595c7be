// How a body is shown: its language for the editor, an image, or hex; hex rows; header lookups.
export type BodyLanguage = "json" | "html" | "xml" | "javascript" | "css" | "text";
export type BodyView = { kind: "code"; language: BodyLanguage } | { kind: "image"; mime: string } | { kind: "hex" };

export function header(headers: readonly [string, string][] | undefined, name: string): string | null {
  const lower = name.toLowerCase();
  for (const [k, v] of headers ?? []) if (k.toLowerCase() === lower) return v;
  return null;
}

export function header_values(headers: readonly [string, string][] | undefined, name: string): string[] {
  const lower = name.toLowerCase();
  return (headers ?? []).filter(([k]) => k.toLowerCase() === lower).map(([, v]) => v);
}

// The media type without parameters, lower-cased: "application/json; charset=utf-8" -> "application/json".
export function media_type(content_type: string | null): string {
  return (content_type ?? "").split(";")[0]!.trim().toLowerCase();
}

export function language_of(mime: string): BodyLanguage | null {
  if (mime === "application/json" || mime.endsWith("+json") || mime === "text/json") return "json";
  if (mime === "text/html" || mime === "application/xhtml+xml") return "html";
  if (mime === "text/xml" || mime === "application/xml" || mime.endsWith("+xml")) return "xml";
  if (/^(text|application)\/(javascript|ecmascript|x-javascript)$/.test(mime)) return "javascript";
  if (mime === "text/css") return "css";
  if (mime.startsWith("text/") || mime === "application/x-www-form-urlencoded") return "text";
  return null;
}

// Bytes that decode as UTF-8 without a fault and hold no control bytes other than whitespace.
export function looks_textual(bytes: Uint8Array): boolean {
  const sample = bytes.subarray(0, 64 * 1024);
  for (const b of sample) if (b < 9 || (b > 13 && b < 32) || b === 127) return false;
  try {
    // A sequence cut at the sample's end is not a fault of the body.
    new TextDecoder("utf-8", { fatal: true }).decode(sample, { stream: sample.length < bytes.length });
    return true;
  } catch {
    return false;
  }
}

export function choose_view(content_type: string | null, bytes: Uint8Array | null): BodyView {
  const mime = media_type(content_type);
  if (mime.startsWith("image/") && mime !== "image/svg+xml") return { kind: "image", mime };
  const lang = language_of(mime) ?? (mime === "image/svg+xml" ? "xml" : null);
  if (lang) return { kind: "code", language: lang };
  if (bytes === null || looks_textual(bytes)) {
    const text = bytes ? new TextDecoder().decode(bytes.subarray(0, 256)).trimStart() : "";
    return { kind: "code", language: text.startsWith("{") || text.startsWith("[") ? "json" : "text" };
  }
  return { kind: "hex" };
}

export const kHexWidth = 16;

export function hex_row_count(length: number): number {
  return Math.ceil(length / kHexWidth);
}

// Offsets take the digits the body's last one needs, four at least: a short body's rows keep the
// room for their bytes.
export function hex_offset_digits(length: number): number {
  return Math.max(4, Math.max(0, length - 1).toString(16).length);
}

// One hex row: its offset, the bytes in pairs, and the printable ASCII beside them ("." otherwise).
export function hex_row(bytes: Uint8Array, row: number, digits = 8): { offset: string; hex: string; ascii: string } {
  const start = row * kHexWidth;
  const slice = bytes.subarray(start, start + kHexWidth);
  let hex = "";
  let ascii = "";
  for (let i = 0; i < kHexWidth; i++) {
    if (i === 8) hex += " ";
    if (i < slice.length) {
      const b = slice[i]!;
      hex += b.toString(16).padStart(2, "0") + " ";
      ascii += b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : ".";
    } else hex += "   ";
  }
  return { offset: start.toString(16).padStart(digits, "0"), hex: hex.trimEnd(), ascii };
}

// Splits text into display lines, cutting very long lines so no row holds megabytes.
export function display_lines(text: string, max_chars = 2000): string[] {
  const out: string[] = [];
  for (const line of text.split("\n")) {
    if (line.length <= max_chars) out.push(line);
    else for (let i = 0; i < line.length; i += max_chars) out.push(line.slice(i, i + max_chars));
  }
  return out;
}

// Query fields of a URL and fields of a urlencoded form, in order, decoded.
export function url_fields(url: string): [string, string][] {
  const q = url.indexOf("?");
  if (q < 0) return [];
  const end = url.indexOf("#", q);
  return form_fields(url.slice(q + 1, end < 0 ? undefined : end));
}

export function form_fields(text: string): [string, string][] {
  if (!text) return [];
  return [...new URLSearchParams(text)];
}

// "a=1; b=2" from a Cookie header, and the name=value head of each Set-Cookie line with its attributes.
export function request_cookies(headers: readonly [string, string][]): [string, string][] {
  const out: [string, string][] = [];
  for (const v of header_values(headers, "cookie"))
    for (const part of v.split(";")) {
      const eq = part.indexOf("=");
      if (part.trim()) out.push(eq < 0 ? [part.trim(), ""] : [part.slice(0, eq).trim(), part.slice(eq + 1).trim()]);
    }
  return out;
}

export function response_cookies(
  headers: readonly [string, string][],
): { name: string; value: string; attributes: string }[] {
  return header_values(headers, "set-cookie").map((line) => {
    const [head, ...attrs] = line.split(";");
    const eq = head!.indexOf("=");
    return {
      name: (eq < 0 ? head! : head!.slice(0, eq)).trim(),
      value: eq < 0 ? "" : head!.slice(eq + 1).trim(),
      attributes: attrs.map((a) => a.trim()).join("; "),
    };
  });
}

// A byte offset into a UTF-8 text as a character index of the JavaScript string.
export function char_index_of_byte(text: string, byte_offset: number): number {
  const bytes = new TextEncoder().encode(text);
  return new TextDecoder().decode(bytes.subarray(0, Math.min(byte_offset, bytes.length))).length;
}
