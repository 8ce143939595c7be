// HAR export: the shell's save dialog picks the path, then the engine writes the file.
import { invoke } from "../../client";
import type { RequestDetailsPreview } from "../../client/generated";
import { filter } from "../../stores/filter";
import { selection } from "../../stores/selection";
import { traffic } from "../../stores/traffic";

export { dialog_save as ask_save_path } from "../../client/shell_files";

// The selected exchanges, or with none selected every exchange the list shows, in capture order.
export function har_export_ids(): string[] {
  const picked = selection.get().selected;
  const matches = filter.get().matches;
  const out: string[] = [];
  for (const row of traffic.rows) {
    if (picked.size ? picked.has(row.id) : matches === null || matches.has(row.id)) out.push(row.id);
  }
  return out;
}

export function default_har_name(now = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `corvane-${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}-${p(now.getHours())}${p(now.getMinutes())}${p(now.getSeconds())}.har`;
}

// Whether the toolbar's export hides sensitive data: on unless the user turned it off here.
const kSanitizeKey = "corvane.har.sanitize";

export function load_sanitize(): boolean {
  try {
    return localStorage.getItem(kSanitizeKey) !== "false";
  } catch {
    return true;
  }
}

export function save_sanitize(on: boolean): void {
  try {
    localStorage.setItem(kSanitizeKey, String(on));
  } catch {
    // kept for this window only
  }
}

export async function export_har(ids: string[], path: string, sanitize: boolean): Promise<number> {
  return (await invoke("export_requests_har", { requestIds: ids, path, options: { sanitize } })).entryCount;
}

// Hiding sensitive data leaves out, with a comment, each body the engine cannot check for
// credentials: one over 4 MiB, one whose content type begins "multipart/", or one that is not
// UTF-8. The engine answers only the number of entries, so the page counts those bodies from the
// exchanges it exported, read with a body bound of exactly that size.
export const kCheckedBodyBytes = 4 * 1024 * 1024;
// Beyond this many exchanges the notice says so without a number: each counted exchange is read
// back with its bodies, and a large export must not keep the page busy long after it is written.
export const kCountedExchangesMax = 200;

type Preview = Pick<RequestDetailsPreview, "request" | "response" | "requestBodySize" | "responseBodySize">;

const first_header = (headers: readonly (readonly [string, string])[] | undefined, name: string) =>
  headers?.find(([k]) => k.toLowerCase() === name)?.[1];

function left_out(bytes: readonly number[], content_type: string | undefined): boolean {
  if (bytes.length > kCheckedBodyBytes) return true;
  if ((content_type ?? "").trim().toLowerCase().startsWith("multipart/")) return true;
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(Uint8Array.from(bytes));
    return false;
  } catch {
    return true;
  }
}

// The bodies of one exported exchange that the file leaves out, or null when the preview cannot
// tell (a coded response body the preview dropped may be over the bound decoded, or never kept).
export function bodies_left_out(p: Preview): number | null {
  let n = 0;
  const req = p.request;
  if (req.body && req.body.length > 0) n += left_out(req.body, first_header(req.headers, "content-type")) ? 1 : 0;
  // The preview drops a body over the bound, and every such body is left out.
  else if (!req.body && (p.requestBodySize ?? 0) > kCheckedBodyBytes) n += 1;
  const res = p.response;
  if (!res) return n;
  if (res.body)
    return n + (res.body.length > 0 && left_out(res.body, first_header(res.headers, "content-type")) ? 1 : 0);
  const size = p.responseBodySize ?? 0;
  if (size === 0) return n;
  // Over the bound as it came, the body is not in the file whatever the preview could say of it:
  // kept, it is left out unread (decoded it is over the bound too, or the preview would hold it).
  if (size > kCheckedBodyBytes) return n + 1;
  // Not kept (streamed through): its size as it came bounds the bytes a kept copy would have had,
  // unless a content coding was undone for it.
  const coding = (first_header(res.headers, "content-encoding") ?? "").trim().toLowerCase();
  if (coding === "" || coding === "identity") return n;
  return null;
}

// How many bodies the file of these exchanges leaves out; null when that cannot be told.
export async function count_left_out(ids: readonly string[]): Promise<number | null> {
  if (ids.length > kCountedExchangesMax) return null;
  let total = 0;
  let unknown = false;
  let next = 0;
  const worker = async () => {
    while (next < ids.length && !unknown) {
      const p = await invoke("get_request_details_preview", { id: ids[next++]!, bodySizeLimit: kCheckedBodyBytes });
      // Gone since the export: it was not in the file either.
      if (!p) continue;
      const n = bodies_left_out(p);
      if (n === null) unknown = true;
      else total += n;
    }
  };
  await Promise.all(Array.from({ length: Math.min(6, ids.length) }, worker));
  return unknown ? null : total;
}
