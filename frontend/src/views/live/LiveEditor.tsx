// The live editor of paused exchanges: the queue of hits, the first (or picked) one open for edits,
// continued or cancelled; a hit that timed out or was handled elsewhere closes with a notice.
import { useEffect, useState } from "react";
import type { BreakpointHit } from "../../client/generated";
import { format_size } from "../../components/format";
import { OptionList } from "../../components/KeyList";
import { key_matches, kSendKey } from "../../components/keys";
import { useT } from "../../i18n";
import {
  breakpoints,
  cancel_hit,
  connect_breakpoints,
  continue_hit,
  current_hit,
  dismiss_notice,
  hit_body_text,
  inline_editors,
  pick_hit,
} from "../../stores/breakpoints";
import { useStore } from "../../stores/store";
import "./live.css";

// Reaches the paused exchange's editor from anywhere in the window.
export const kPausedKey = "Control+Shift+B";

function HitForm({ hit }: { hit: BreakpointHit }) {
  const { t } = useT();
  const { error, acting } = useStore(breakpoints);
  const original_body = hit_body_text(hit);
  const [url, set_url] = useState(hit.url);
  const [status, set_status] = useState(hit.statusCode == null ? "" : String(hit.statusCode));
  const [headers, set_headers] = useState<[string, string][]>(() => hit.headers.map(([k, v]) => [k, v]));
  const [body, set_body] = useState(original_body ?? "");
  const busy = acting.includes(hit.id);
  const response = hit.phase === "response";
  const status_code = Number(status);
  const bad_status = response && !(Number.isInteger(status_code) && status_code >= 100 && status_code <= 999);

  const go = () => {
    if (busy || bad_status) return;
    void continue_hit(hit, {
      url,
      headers,
      body: original_body === null ? null : body,
      statusCode: response ? status_code : null,
    });
  };
  const set_header = (i: number, at: 0 | 1, value: string) =>
    set_headers(headers.map((h, j) => (j === i ? (at === 0 ? [value, h[1]] : [h[0], value]) : h)));

  return (
    <form
      className="bp-form"
      data-testid="breakpoint-editor"
      data-phase={hit.phase}
      aria-label={t("bp.editor")}
      onSubmit={(e) => {
        e.preventDefault();
        go();
      }}
      onKeyDown={(e) => {
        if (key_matches(e, kSendKey)) {
          e.preventDefault();
          go();
        }
      }}
    >
      <div className="bp-line">
        <span className={`bp-phase bp-phase-${hit.phase}`}>{t(`bp.phase.${hit.phase}`)}</span>
        <span className="bp-method">{hit.method}</span>
        {response && (
          <label className="bp-status">
            {t("bp.status")}
            <input
              data-testid="breakpoint-status"
              inputMode="numeric"
              value={status}
              aria-invalid={bad_status}
              onChange={(e) => set_status(e.target.value)}
            />
          </label>
        )}
      </div>
      {bad_status && (
        <p className="field-error" role="alert">
          {t("bp.badStatus")}
        </p>
      )}
      <label className="bp-url">
        {t("bp.url")}
        <input data-testid="breakpoint-url" value={url} readOnly={response} onChange={(e) => set_url(e.target.value)} />
      </label>
      <fieldset className="bp-headers">
        <legend>{t("bp.headers")}</legend>
        {headers.map(([k, v], i) => (
          <div className="bp-header" key={i} data-testid="breakpoint-header">
            <input aria-label={t("bp.headerName")} value={k} onChange={(e) => set_header(i, 0, e.target.value)} />
            <input aria-label={t("bp.headerValue")} value={v} onChange={(e) => set_header(i, 1, e.target.value)} />
            <button
              type="button"
              aria-label={t("bp.removeHeader", { name: k })}
              onClick={() => set_headers(headers.filter((_, j) => j !== i))}
            >
              ×
            </button>
          </div>
        ))}
        <button type="button" data-testid="breakpoint-add-header" onClick={() => set_headers([...headers, ["", ""]])}>
          {t("bp.addHeader")}
        </button>
      </fieldset>
      <label className="bp-body">
        {t("bp.body")}
        {original_body === null ? (
          <span className="muted">
            {t("bp.bodyBinary", { size: format_size((hit.body as unknown[] | null)?.length ?? 0) })}
          </span>
        ) : (
          <textarea
            data-testid="breakpoint-body"
            value={body}
            spellCheck={false}
            onChange={(e) => set_body(e.target.value)}
          />
        )}
      </label>
      {error && (
        <p className="field-error" role="alert" data-testid="breakpoint-error">
          {t("live.error", { message: error })}
        </p>
      )}
      <div className="bp-actions">
        <button type="submit" className="primary" data-testid="breakpoint-continue" disabled={busy || bad_status}>
          {t("bp.continue")}
        </button>
        <button type="button" data-testid="breakpoint-cancel" disabled={busy} onClick={() => void cancel_hit(hit)}>
          {t("bp.cancel")}
        </button>
        <span className="muted">{t("bp.keys")}</span>
      </div>
    </form>
  );
}

function Notice() {
  const { t } = useT();
  const { notice } = useStore(breakpoints);
  if (!notice) return null;
  return (
    <div className="bp-notice" role="status" data-testid="breakpoint-notice" data-kind={notice.kind}>
      <span>
        {t(notice.kind === "timeout" ? "bp.notice.timeout" : "bp.notice.resolved", {
          method: notice.method,
          url: notice.url,
        })}
      </span>
      <button type="button" onClick={dismiss_notice}>
        {t("bp.dismiss")}
      </button>
    </div>
  );
}

// The queue and the open hit. `inline` places it in a panel; otherwise it floats over the main
// window and shows only while something is paused or a notice waits.
export function LiveEditor({ inline = false }: { inline?: boolean }) {
  const { t } = useT();
  const state = useStore(breakpoints);
  const placed = useStore(inline_editors);
  useEffect(() => {
    if (!inline) return;
    inline_editors.set(inline_editors.get() + 1);
    return () => inline_editors.set(inline_editors.get() - 1);
  }, [inline]);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void connect_breakpoints().then((o) => (gone ? o() : (off = o)));
    return () => {
      gone = true;
      off?.();
    };
  }, []);
  // Ctrl+Shift+B reaches the paused exchange from anywhere in the window.
  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      if (key_matches(e, kPausedKey)) {
        const first = document.querySelector<HTMLElement>(
          '[data-testid="breakpoint-editor"] input, [data-testid="breakpoint-notice"] button',
        );
        if (!first) return;
        e.preventDefault();
        first.focus();
      }
    };
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  }, []);
  const hit = current_hit(state);
  // The floating editor gives way to one placed in the breakpoints tool of the same window.
  if (!inline && ((!hit && !state.notice) || placed > 0)) return null;
  return (
    <section
      className={inline ? "live-editor inline" : "live-editor overlay"}
      aria-label={t("bp.editor")}
      data-testid="live-editor"
    >
      <Notice />
      {hit ? (
        <>
          <OptionList
            items={state.hits}
            label={t("bp.queue", { count: state.hits.length })}
            itemKey={(h) => h.id}
            className="bp-queue"
            testid="breakpoint-queue"
            buttons
            head={<h2>{t("bp.queue", { count: state.hits.length })}</h2>}
            isSelected={(h) => h.id === hit.id}
            onPick={(h) => pick_hit(h.id)}
            optionProps={(h) => ({
              className: "bp-queue-item",
              "data-testid": "breakpoint-queue-item",
              "data-hit-id": h.id,
            })}
            render={(h) => (
              <>
                <span className={`bp-phase bp-phase-${h.phase}`}>{t(`bp.phase.${h.phase}`)}</span> {h.method} {h.url}
              </>
            )}
          />
          <HitForm key={hit.id} hit={hit} />
        </>
      ) : (
        inline && <p className="muted">{t("bp.none")}</p>
      )}
    </section>
  );
}
