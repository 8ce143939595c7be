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

// Bytes a hex row holds: sixteen, or where the view is too narrow for them at the font's floor, 8
// then 4, so that no row is ever cut.
export const kHexWidths = [16, 8, 4] as const;
export type HexWidth = (typeof kHexWidths)[number];
const kHexWidth: HexWidth = 16;
// The hex rows' font: its floor and its largest size, and the row's padding (the style sheet's). A
// character's advance, as a share of the size, is the font's own as measured, or before that the
// widest of the usual monospace fonts' (theirs is 0.6).
const kHexFontPx = { floor: 8, most: 12 } as const;
const kHexAdvance = 0.62;
const kHexPaddingPx = 8;

export function hex_row_count(length: number, width: HexWidth = kHexWidth): number {
  return Math.ceil(length / width);
}

// Offsets take the digits the body's last one needs, four at least: a short body's rows keep the
// room for their bytes.
export function hex_offset_digits(length: number): number {
  return Math.max(4, Math.max(0, length - 1).toString(16).length);
}

// The characters of a row's bytes (pairs a space apart, one more after each eighth byte), and of the
// whole row: offset, bytes and ASCII, 1.5 apart.
export function hex_bytes_chars(width: HexWidth): number {
  return width * 3 - 1 + Math.ceil(width / 8) - 1;
}
export function hex_row_chars(digits: number, width: HexWidth): number {
  return digits + 1.5 + hex_bytes_chars(width) + 1.5 + width;
}

// How a view `room` pixels wide inside its border and scrollbar draws its rows: the most bytes a
// row holds with the font at its floor, and the font that fills the width with them. Unmeasured,
// sixteen bytes at the largest font.
export function hex_layout(
  room: number | null,
  digits: number,
  advance = kHexAdvance,
): { width: HexWidth; font: number } {
  if (room === null) return { width: kHexWidth, font: kHexFontPx.most };
  const font_for = (w: HexWidth) => (room - kHexPaddingPx) / (hex_row_chars(digits, w) * advance);
  const width = kHexWidths.find((w) => font_for(w) >= kHexFontPx.floor) ?? kHexWidths[kHexWidths.length - 1]!;
  return { width, font: Math.max(kHexFontPx.floor, Math.min(kHexFontPx.most, font_for(width))) };
}

// One hex row: its offset, the bytes in pairs, and the printable ASCII beside them ("." otherwise).
export function hex_row(
  bytes: Uint8Array,
  row: number,
  digits = 8,
  width: HexWidth = kHexWidth,
): { offset: string; hex: string; ascii: string } {
  const start = row * width;
  const slice = bytes.subarray(start, start + width);
  let hex = "";
  let ascii = "";
  for (let i = 0; i < width; i++) {
    if (i > 0 && i % 8 === 0) hex += " ";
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
