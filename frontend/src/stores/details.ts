// The selected exchange in full: its preview at once (bodies up to a limit), then each body left out
// of the preview fetched in the background. Changed only by the answers of those commands; the
// response and tunnel-closed events of an open exchange ask again.
import { invoke, listen, EngineError } from "../client";
import type { RequestDetailsPreview, ResponseEvent, TunnelClosedPayload } from "../client/generated";
import { Store } from "./store";

// Bodies up to this size come with the preview; longer ones are fetched on their own task.
export const kPreviewBodyBytes = 1024 * 1024;
// `get_details_body_bytes` refuses longer bodies; past this only the text is asked for.
export const kBytesLimit = 10_485_760;

export type BodySide = "request" | "response";

export type BodyState =
  | { state: "none" }
  | { state: "loading"; size: number | null }
  | { state: "text"; text: string; size: number }
  | { state: "bytes"; bytes: Uint8Array; size: number }
  | { state: "error"; message: string };

export interface DetailsState {
  id: string | null;
  preview: RequestDetailsPreview | null;
  loading: boolean;
  error: string | null;
  bodies: Record<BodySide, BodyState>;
}

const kEmpty: DetailsState = {
  id: null,
  preview: null,
  loading: false,
  error: null,
  bodies: { request: { state: "none" }, response: { state: "none" } },
};

export type Invoke = typeof invoke;

// Where the exchanges come from: the live traffic, or a store kept on disk (a traffic session's
// entries, saved requests), whose bodies the body commands find by their origin.
export interface DetailsSource {
  preview: "get_request_details_preview" | "get_session_request_details_preview" | "get_saved_request_details_preview";
  origin?: "session" | "saved";
}
const kLive: DetailsSource = { preview: "get_request_details_preview" };

export class DetailsStore extends Store<DetailsState> {
  private generation = 0;
  constructor(
    private readonly call: Invoke = invoke,
    private readonly source: DetailsSource = kLive,
  ) {
    super(kEmpty);
  }

  async open(id: string | null): Promise<void> {
    const gen = ++this.generation;
    if (id === null) {
      this.set(kEmpty);
      return;
    }
    const same = this.get().id === id;
    this.set(same ? { ...this.get(), loading: true } : { ...kEmpty, id, loading: true });
    let preview: RequestDetailsPreview | null;
    try {
      preview = await this.call(this.source.preview, { id, bodySizeLimit: kPreviewBodyBytes });
    } catch (e) {
      if (gen === this.generation)
        this.update({ loading: false, error: EngineError.from(this.source.preview, e).message });
      return;
    }
    if (gen !== this.generation) return;
    const bodies = {
      request: body_from_preview(preview, "request"),
      response: body_from_preview(preview, "response"),
    };
    this.set({ id, preview, loading: false, error: null, bodies });
    for (const side of ["request", "response"] as const) {
      const b = bodies[side];
      if (b.state === "loading") void this.fetch_body(gen, id, side, b.size);
    }
  }

  // Asks again for the open exchange (its response arrived); a different id is ignored.
  refresh(id: string): void {
    if (this.get().id === id) void this.open(id);
  }

  private async fetch_body(gen: number, id: string, side: BodySide, size: number | null): Promise<void> {
    let next: BodyState;
    const origin = this.source.origin ? { origin: this.source.origin } : {};
    try {
      // The size counts the body on the wire; decoded it may pass the bytes limit, and then only
      // its text can be had.
      const got =
        size !== null && size <= kBytesLimit
          ? await this.call("get_details_body_bytes", { id, bodyKind: side, ...origin }).catch(() => undefined)
          : undefined;
      if (got !== undefined) {
        next = got
          ? { state: "bytes", bytes: await base64_bytes_async(got.bodyBase64), size: got.byteLength }
          : { state: "none" };
      } else {
        const got = await this.call("get_details_body_text", { id, bodyKind: side, ...origin });
        next = got ? { state: "text", text: got.text, size: got.byteLength } : { state: "none" };
      }
    } catch (e) {
      next = { state: "error", message: EngineError.from("get_details_body_text", e).message };
    }
    if (gen !== this.generation) return;
    const s = this.get();
    this.set({ ...s, bodies: { ...s.bodies, [side]: next } });
  }
}

function body_from_preview(p: RequestDetailsPreview | null, side: BodySide): BodyState {
  if (!p) return { state: "none" };
  const size = side === "request" ? p.requestBodySize : p.responseBodySize;
  const body = side === "request" ? p.request.body : (p.response?.body ?? null);
  if (side === "response" && !p.response) return { state: "none" };
  if (body)
    return body.length === 0 ? { state: "none" } : { state: "bytes", bytes: Uint8Array.from(body), size: body.length };
  if (!size) return { state: "none" };
  return { state: "loading", size };
}

export function base64_bytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Megabytes of Base64 decoded by the browser's fetch, off the page's own frames where it can.
async function base64_bytes_async(b64: string): Promise<Uint8Array> {
  if (b64.length < 65536 || typeof fetch !== "function") return base64_bytes(b64);
  try {
    return new Uint8Array(await (await fetch(`data:application/octet-stream;base64,${b64}`)).arrayBuffer());
  } catch {
    return base64_bytes(b64);
  }
}

export const details = new DetailsStore();

export async function connect_details(store: DetailsStore = details): Promise<() => void> {
  const again = (p: Pick<ResponseEvent | TunnelClosedPayload, "requestId">) => store.refresh(p.requestId);
  // A tunnel's byte counts are stored on its exchange when it closes.
  const offs = await Promise.all([listen("proxy:response", again), listen("proxy:tunnel-closed", again)]);
  return () => offs.forEach((off) => off());
}
