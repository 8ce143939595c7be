// Body bytes as the views show them: UTF-8 text when they are text, hex otherwise.
const kDecoder = new TextDecoder("utf-8", { fatal: true });

export function utf8_or_null(bytes: readonly number[] | Uint8Array | null | undefined): string | null {
  if (!bytes) return "";
  try {
    const text = kDecoder.decode(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes));
    // Control characters other than tab, line feed and carriage return mean binary data.
    // eslint-disable-next-line no-control-regex -- control characters are what is looked for
    return /[\u0000-\u0008\u000e-\u001f]/.test(text) ? null : text;
  } catch {
    return null;
  }
}

export function utf8_bytes(text: string): number[] {
  return Array.from(new TextEncoder().encode(text));
}

// Offset, sixteen bytes in hex and their printable characters, one line each.
export function hex_dump(bytes: readonly number[], max_bytes = 64 * 1024): string {
  const lines: string[] = [];
  const n = Math.min(bytes.length, max_bytes);
  for (let off = 0; off < n; off += 16) {
    const chunk = bytes.slice(off, Math.min(off + 16, n));
    const hex = chunk.map((b) => b.toString(16).padStart(2, "0")).join(" ");
    const chars = chunk.map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : ".")).join("");
    lines.push(`${off.toString(16).padStart(8, "0")}  ${hex.padEnd(47)}  ${chars}`);
  }
  if (bytes.length > n) lines.push("…");
  return lines.join("\n");
}

export function header_value(headers: readonly [string, string][], name: string): string | null {
  const lower = name.toLowerCase();
  for (const [k, v] of headers) if (k.toLowerCase() === lower) return v;
  return null;
}
