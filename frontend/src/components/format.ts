// Number and time formatting shared by the list, the status bar and the pane.

const kUnits = ["B", "KB", "MB", "GB", "TB"] as const;

// Sizes in powers of 1024 with one decimal below 10 units ("1.5 KB", "12 KB"); bytes stay whole.
export function format_size(bytes: number | null | undefined): string {
  if (bytes == null || !Number.isFinite(bytes) || bytes < 0) return "";
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < kUnits.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return `${v} B`;
  const rounded = v < 10 ? Math.round(v * 10) / 10 : Math.round(v);
  // 1023.9 KB rounds to 1024 KB: show it as the next unit instead.
  if (rounded >= 1024 && u < kUnits.length - 1) return `1 ${kUnits[u + 1]}`;
  return `${rounded} ${kUnits[u]}`;
}

// Durations: whole milliseconds below a second, then seconds with up to two decimals, then m:ss.
export function format_duration(ms: number | null | undefined): string {
  if (ms == null || !Number.isFinite(ms)) return "";
  if (ms < 0) return `-${format_duration(-ms)}`;
  if (ms < 1000) return `${Math.trunc(ms)} ms`;
  if (ms < 60_000) {
    const s = ms / 1000;
    const text = s < 10 ? s.toFixed(2) : s.toFixed(1);
    return `${text.replace(/\.?0+$/, "")} s`;
  }
  const total_s = Math.floor(ms / 1000);
  const m = Math.floor(total_s / 60);
  const s = total_s % 60;
  if (m < 60) return `${m}:${String(s).padStart(2, "0")} min`;
  return `${Math.floor(m / 60)}:${String(m % 60).padStart(2, "0")}:${String(s).padStart(2, "0")} h`;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

// The list's time column: local wall-clock time with milliseconds, the way traffic is read.
export function format_time(epoch_ms: number | null | undefined): string {
  if (epoch_ms == null || !Number.isFinite(epoch_ms)) return "";
  const d = new Date(epoch_ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, "0")}`;
}

// Engine timestamps are RFC 3339 text in UTC; unreadable text gives NaN, never a throw.
export function parse_timestamp(text: string | null | undefined): number {
  if (!text) return Number.NaN;
  return Date.parse(text);
}

// The type column: the media type's subtype without parameters ("application/json; charset=utf-8"
// shows "json", "image/svg+xml" shows "svg+xml"); a type without a slash is shown as it stands.
export function short_type(content_type: string | null | undefined): string {
  if (!content_type) return "";
  const media = content_type.split(";", 1)[0]!.trim().toLowerCase();
  const slash = media.indexOf("/");
  if (slash < 0) return media;
  const sub = media.slice(slash + 1);
  if (sub.startsWith("x-")) return sub.slice(2);
  const vnd = sub.lastIndexOf("+");
  if (sub.startsWith("vnd.") && vnd > 0) return sub.slice(vnd + 1);
  return sub;
}
