// The body view the user picks over the automatic one, kept per media type: a JSON API's bodies
// open pretty, an octet stream's as hex, each as it was last chosen for that type.
import { choose_view, language_of, media_type, type BodyLanguage, type BodyView } from "./body_format";

export const kBodyModes = ["auto", "text", "pretty", "hex", "image"] as const;
export type BodyMode = (typeof kBodyModes)[number];

const kStoreKey = "corvane.inspector.bodyView";

function load_all(): Record<string, BodyMode> {
  try {
    const v = JSON.parse(localStorage.getItem(kStoreKey) ?? "{}") as unknown;
    return v && typeof v === "object" ? (v as Record<string, BodyMode>) : {};
  } catch {
    return {};
  }
}

export function load_mode(content_type: string | null): BodyMode {
  const m = load_all()[media_type(content_type)];
  return kBodyModes.includes(m as BodyMode) ? m! : "auto";
}

export function save_mode(content_type: string | null, mode: BodyMode): void {
  const all = load_all();
  const key = media_type(content_type);
  if (mode === "auto") delete all[key];
  else all[key] = mode;
  try {
    localStorage.setItem(kStoreKey, JSON.stringify(all));
  } catch {
    // kept for this window only
  }
}

export type ShownView = BodyView | { kind: "pretty"; language: BodyLanguage; text: string };

// The language to lay out: the type's, or what the text starts like.
function structure_of(content_type: string | null, text: string): BodyLanguage | null {
  const lang = language_of(media_type(content_type));
  if (lang === "json" || lang === "xml" || lang === "html") return lang;
  const head = text.trimStart();
  if (head.startsWith("{") || head.startsWith("[")) return "json";
  if (head.startsWith("<")) return /^<(!doctype html|html)/i.test(head) ? "html" : "xml";
  return null;
}

// XML and HTML one tag a line, indented by depth; text between tags stays as it is.
export function indent_markup(text: string): string {
  const parts = text.replace(/>\s*</g, ">\n<").split("\n");
  let depth = 0;
  const out: string[] = [];
  for (const raw of parts) {
    const line = raw.trim();
    if (line === "") continue;
    const closing = /^<\//.test(line);
    const opening =
      /^<[^!?/][^>]*[^/]>|^<[^!?/]>/.test(line) &&
      !/<\/[^>]+>\s*$/.test(line) &&
      !/^<(br|hr|img|input|meta|link)\b/i.test(line);
    if (closing) depth = Math.max(0, depth - 1);
    out.push("  ".repeat(depth) + line);
    if (opening) depth++;
  }
  return out.join("\n");
}

// What to show for a mode: null when it cannot show this body (then the picker offers it disabled).
export function view_for(
  mode: BodyMode,
  content_type: string | null,
  bytes: Uint8Array | null,
  text: string | null,
): ShownView | null {
  const auto = choose_view(content_type, bytes);
  switch (mode) {
    case "auto":
      return auto;
    case "text":
      return { kind: "code", language: "text" };
    case "hex":
      return { kind: "hex" };
    case "image":
      return bytes && media_type(content_type).startsWith("image/")
        ? { kind: "image", mime: media_type(content_type) }
        : null;
    case "pretty": {
      if (text === null) return null;
      const lang = structure_of(content_type, text);
      if (lang === "json") {
        try {
          return { kind: "pretty", language: "json", text: JSON.stringify(JSON.parse(text), null, 2) };
        } catch {
          return null;
        }
      }
      return lang ? { kind: "pretty", language: lang, text: indent_markup(text) } : null;
    }
  }
}
