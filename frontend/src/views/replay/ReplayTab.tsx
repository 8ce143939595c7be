// Edit an exchange's request and send it again. A coded body (Content-Encoding) is shown decoded
// and encoded again when sent; the answer is a new exchange in the list, which gets selected.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Store, useStore } from "../../stores/store";
import { invoke, EngineError } from "../../client";
import type { RepeatResponse } from "../../client/generated";
import { format_duration, format_size } from "../../components/format";
import { key_matches, kSendKey } from "../../components/keys";
import { useT } from "../../i18n";
import { select_one } from "../../stores/selection";
import type { Row } from "../../stores/traffic";
import { header_value, utf8_bytes, utf8_or_null } from "./bytes";
import "./replay.css";

interface Draft {
  method: string;
  url: string;
  headers: [string, string][];
  // The body as text, or null when it is not text (then `raw` is sent unchanged).
  text: string | null;
  raw: number[] | null;
  // The content coding the text was decoded from; "" when the body is sent as it stands.
  encoding: string;
  client: string | null;
  // The body exactly as captured, before any decoding.
  captured: number[] | null;
}

// A larger body is sent as captured: a text box of many megabytes would stall the page.
export const kEditableBodyBytesMax = 1024 * 1024;

type Outcome = { kind: "answer"; answer: RepeatResponse } | { kind: "error"; message: string };

// The last send's answer, kept with the exchange it came from and the one it made: selecting the
// new exchange opens it here, and the answer stays in view beside it.
const last_send = new Store<{ ids: readonly string[]; outcome: Outcome } | null>(null);

// Where the focus was in the editor as a send began. The answer's exchange is selected and its
// editor drawn in place of this one, and the send button is disabled meanwhile: the focus goes
// back to the same control once the editor is there again, unless the user has gone elsewhere.
const kControls = "input, textarea, select, button";
let refocus: { ids: string[]; testid: string | null; index: number } | null = null;

function focus_place(form: HTMLFormElement | null): { testid: string | null; index: number } | null {
  const active = document.activeElement as HTMLElement | null;
  if (!form || !active || !form.contains(active)) return null;
  return { testid: active.dataset.testid ?? null, index: [...form.querySelectorAll(kControls)].indexOf(active) };
}

function restore_focus(form: HTMLFormElement, id: string): void {
  if (!refocus || !refocus.ids.includes(id)) return;
  const active = document.activeElement;
  if (active && active !== document.body && !form.contains(active)) {
    refocus = null;
    return;
  }
  const controls = [...form.querySelectorAll<HTMLElement>(kControls)];
  const target =
    (refocus.testid ? form.querySelector<HTMLElement>(`[data-testid="${refocus.testid}"]`) : null) ??
    controls[Math.min(refocus.index, controls.length - 1)];
  if (!target || (target as HTMLButtonElement).disabled) return;
  refocus = null;
  target.focus();
}

async function load_draft(id: string): Promise<Draft> {
  const d = await invoke("get_request_details", { id });
  if (!d) throw new EngineError("get_request_details", "This exchange is no longer in the traffic.", undefined, null);
  const req = d.request;
  const coding = (header_value(req.headers, "content-encoding") ?? "").trim().toLowerCase();
  let raw = req.body;
  let encoding = "";
  if (raw && raw.length && coding && coding !== "identity") {
    try {
      raw = await invoke("decode_repeat_body", { body: raw, encoding: coding });
      encoding = coding;
    } catch {
      // Not decodable as labelled: offer the bytes as they were captured.
    }
  }
  const text = raw && raw.length > kEditableBodyBytesMax ? null : utf8_or_null(raw);
  return {
    method: req.method,
    url: req.url,
    headers: req.headers.map(([k, v]) => [k, v]),
    text,
    raw: raw ?? null,
    encoding,
    client: req.client ?? null,
    captured: req.body ?? null,
  };
}

// The bytes to send and the headers to send them with: a known Content-Length follows an edited body.
async function outgoing(d: Draft, original: Draft): Promise<{ body: number[] | null; headers: [string, string][] }> {
  const headers = d.headers.filter(([k]) => k.trim() !== "");
  // Not editable as text: the bytes go as they were captured, coded or not.
  if (d.text === null) return { body: original.captured, headers };
  if (d.text === original.text) return { body: original.captured, headers };
  let body = utf8_bytes(d.text);
  if (d.encoding) body = await invoke("encode_repeat_body", { body, encoding: d.encoding });
  if (body.length === 0 && original.raw === null) return { body: null, headers };
  return {
    body,
    headers: headers.map(([k, v]) => (k.toLowerCase() === "content-length" ? [k, String(body.length)] : [k, v])),
  };
}

export function ReplayTab({ row }: { row: Row }) {
  const { t } = useT();
  const [original, set_original] = useState<Draft | null>(null);
  const [draft, set_draft] = useState<Draft | null>(null);
  const [load_error, set_load_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const last = useStore(last_send);
  const outcome = last && last.ids.includes(row.id) ? last.outcome : null;
  const set_outcome = (o: Outcome | null, made?: string) =>
    last_send.set(o ? { ids: made ? [row.id, made] : [row.id], outcome: o } : null);
  const [invalid, set_invalid] = useState<"url" | "method" | null>(null);
  const form = useRef<HTMLFormElement>(null);
  useLayoutEffect(() => {
    if (form.current && !busy) restore_focus(form.current, row.id);
  });

  useEffect(() => {
    let live = true;
    set_draft(null);
    set_load_error(null);
    load_draft(row.id).then(
      (d) => {
        if (!live) return;
        set_original(d);
        set_draft(d);
      },
      (e) => live && set_load_error(EngineError.from("get_request_details", e).message),
    );
    return () => {
      live = false;
    };
  }, [row.id]);

  if (load_error)
    return (
      <p role="alert" className="error">
        {t("replay.loadError", { message: load_error })}
      </p>
    );
  if (!draft || !original) return <p className="muted">{t("replay.loading")}</p>;

  const edit = (patch: Partial<Draft>) => set_draft({ ...draft, ...patch });
  const set_header = (i: number, at: 0 | 1, value: string) =>
    edit({
      headers: draft.headers.map((h, j) =>
        j === i ? ((at === 0 ? [value, h[1]] : [h[0], value]) as [string, string]) : h,
      ),
    });

  const send = async () => {
    if (busy) return;
    if (!draft.method.trim()) return set_invalid("method");
    if (!draft.url.trim()) return set_invalid("url");
    set_invalid(null);
    const place = focus_place(form.current);
    refocus = place && { ids: [row.id], ...place };
    set_busy(true);
    set_outcome(null);
    try {
      const { body, headers } = await outgoing(draft, original);
      const answer = await invoke("repeat_request", {
        request: { method: draft.method.trim(), url: draft.url.trim(), headers, body, client: draft.client },
      });
      set_outcome({ kind: "answer", answer }, answer.requestId || undefined);
      // The focus is the new exchange's editor's to take, not this one's as it goes.
      if (refocus && answer.requestId) refocus.ids = [answer.requestId];
      if (answer.requestId) select_one(answer.requestId);
    } catch (e) {
      set_outcome({ kind: "error", message: EngineError.from("repeat_request", e).message });
    } finally {
      set_busy(false);
    }
  };

  const on_key = (e: React.KeyboardEvent) => {
    if (key_matches(e, kSendKey)) {
      e.preventDefault();
      void send();
    }
  };

  return (
    <form
      ref={form}
      className="replay"
      aria-label={t("replay.label")}
      data-testid="replay"
      onKeyDown={on_key}
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <div className="replay-line">
        <label>
          <span className="sr-only">{t("replay.method")}</span>
          <input
            className="replay-method"
            value={draft.method}
            aria-invalid={invalid === "method"}
            onChange={(e) => edit({ method: e.target.value.toUpperCase() })}
            data-testid="replay-method"
            list="replay-methods"
            spellCheck={false}
          />
        </label>
        <datalist id="replay-methods">
          {["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"].map((m) => (
            <option key={m} value={m} />
          ))}
        </datalist>
        <label className="grow">
          <span className="sr-only">{t("replay.url")}</span>
          <input
            value={draft.url}
            aria-invalid={invalid === "url"}
            onChange={(e) => edit({ url: e.target.value })}
            data-testid="replay-url"
            spellCheck={false}
          />
        </label>
        <button
          type="submit"
          className="primary"
          disabled={busy}
          title={t("replay.sendHint")}
          aria-keyshortcuts={kSendKey}
          data-testid="replay-send"
        >
          {busy ? t("replay.sending") : t("replay.send")}
        </button>
        <button type="button" onClick={() => set_draft(original)} disabled={busy || draft === original}>
          {t("replay.reset")}
        </button>
      </div>
      {invalid && (
        <p role="alert" className="error">
          {t(invalid === "url" ? "replay.urlEmpty" : "replay.methodEmpty")}
        </p>
      )}
      {outcome && (
        <p
          role="status"
          className={`replay-outcome ${outcome.kind === "error" || !outcome.answer.success ? "error" : "ok"}`}
          data-testid="replay-outcome"
        >
          {outcome.kind === "error"
            ? t("replay.error", { message: outcome.message })
            : outcome.answer.success
              ? t("replay.answer", {
                  status: outcome.answer.status,
                  statusText: outcome.answer.statusText,
                  duration: format_duration(outcome.answer.durationMs),
                })
              : t("replay.failed", { message: outcome.answer.error ?? "" })}
        </p>
      )}
      <fieldset className="replay-headers">
        <legend>{t("replay.headers")}</legend>
        {draft.headers.map(([k, v], i) => (
          <div className="replay-header" key={i} data-testid="replay-header" data-name={k.toLowerCase()}>
            <input
              aria-label={t("replay.headerName")}
              value={k}
              onChange={(e) => set_header(i, 0, e.target.value)}
              spellCheck={false}
            />
            <input
              aria-label={t("replay.headerValue")}
              value={v}
              onChange={(e) => set_header(i, 1, e.target.value)}
              spellCheck={false}
            />
            <button
              type="button"
              aria-label={t("replay.removeHeader", { name: k })}
              title={t("replay.removeHeader", { name: k })}
              onClick={() => edit({ headers: draft.headers.filter((_, j) => j !== i) })}
            >
              ×
            </button>
          </div>
        ))}
        <button
          type="button"
          onClick={() => edit({ headers: [...draft.headers, ["", ""]] })}
          data-testid="replay-add-header"
        >
          {t("replay.addHeader")}
        </button>
      </fieldset>
      <label className="replay-body">
        <span>{t("replay.body")}</span>
        {draft.encoding && <span className="muted">{t("replay.bodyCoded", { encoding: draft.encoding })}</span>}
        {draft.text === null ? (
          <span className="muted">
            {t((draft.raw?.length ?? 0) > kEditableBodyBytesMax ? "replay.bodyLarge" : "replay.bodyBinary", {
              size: format_size(draft.raw?.length ?? 0),
            })}
          </span>
        ) : (
          <textarea
            value={draft.text}
            onChange={(e) => edit({ text: e.target.value })}
            spellCheck={false}
            data-testid="replay-body"
            rows={8}
          />
        )}
      </label>
    </form>
  );
}
