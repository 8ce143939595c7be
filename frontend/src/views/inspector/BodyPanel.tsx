// One body as its type asks: coloured text, an image, or hex; a placeholder while it loads; search
// across bodies with this body's hits marked; the JSON tools beside a JSON body; saving to a file.
import { useEffect, useMemo, useState } from "react";
import { format_size } from "../../components/format";
import { useT } from "../../i18n";
import type { BodySide, BodyState } from "../../stores/details";
import { body_search, useBodySearch } from "../../stores/body_search";
import { useStore } from "../../stores/store";
import { choose_view, type BodyView } from "./body_format";
import { kBodyModes, load_mode, save_mode, view_for, type BodyMode } from "./body_view";
import { CodeView } from "./CodeView";
import { JsonTools } from "./JsonTools";
import { BigTextView, HexView } from "./LineViews";
import { save_body, save_state } from "../../stores/body_save";

// Larger texts skip the editor: virtual plain lines keep the page responsive.
const kEditorChars = 1024 * 1024;

function ImageView({ bytes, mime, label }: { bytes: Uint8Array; mime: string; label: string }) {
  const url = useMemo(() => URL.createObjectURL(new Blob([bytes as BlobPart], { type: mime })), [bytes, mime]);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  return (
    <div className="image-view" data-testid="image-view">
      <img src={url} alt={label} />
    </div>
  );
}

export function BodyPanel({
  id,
  side,
  body,
  contentType,
  declaredLength,
  stored = false,
}: {
  id: string;
  side: BodySide;
  body: BodyState;
  contentType: string | null;
  declaredLength: string | null;
  // A body kept on disk: searching and saving work on the live traffic only.
  stored?: boolean;
}) {
  const { t } = useT();
  const search = useBodySearch();
  const saved = useStore(save_state);
  const [showJson, setShowJson] = useState(true);
  const bytes = body.state === "bytes" ? body.bytes : null;
  const [mode, set_mode] = useState<BodyMode>(() => load_mode(contentType));
  useEffect(() => set_mode(load_mode(contentType)), [contentType]);
  const auto = useMemo(
    () => (body.state === "text" ? choose_view(contentType, null) : choose_view(contentType, bytes)),
    [body, contentType, bytes],
  );
  const decoded = useMemo(() => {
    if (body.state === "text") return body.text;
    if (bytes && (auto.kind === "code" || mode !== "auto")) return new TextDecoder().decode(bytes);
    return null;
  }, [body, bytes, auto, mode]);
  const raw = useMemo(
    () => bytes ?? (body.state === "text" ? new TextEncoder().encode(body.text) : null),
    [body, bytes],
  );
  // A picked view this body cannot take (an image view of text) falls back to the automatic one.
  const shown = useMemo(
    () => view_for(mode, contentType, bytes, decoded) ?? auto,
    [mode, contentType, bytes, decoded, auto],
  );
  const view: BodyView = shown.kind === "pretty" ? { kind: "code", language: shown.language } : shown;
  const text = shown.kind === "pretty" ? shown.text : view.kind === "code" ? decoded : null;
  const pick = (m: BodyMode) => {
    set_mode(m);
    save_mode(contentType, m);
  };
  const label = t(side === "request" ? "body.requestLabel" : "body.responseLabel");

  if (body.state === "none") {
    // The proxy forwards a streamed body of any size but keeps a copy only up to its capture limit.
    const declared = Number(declaredLength ?? 0);
    return (
      <p className="muted" data-testid={`body-${side}-none`}>
        {declared > 0 ? t("body.notKept", { size: format_size(declared) }) : t("body.none")}
      </p>
    );
  }
  if (body.state === "loading")
    return (
      <div className="body-loading" role="status" data-testid="body-loading">
        <span className="spinner" aria-hidden="true" /> {t("body.loading", { size: format_size(body.size) })}
      </div>
    );
  if (body.state === "error")
    return (
      <p role="alert" className="status-error" data-testid="body-error">
        {body.message}
      </p>
    );

  const term = !stored && search.term && search.ids.has(id) ? search.term : "";
  const is_json = view.kind === "code" && view.language === "json" && text !== null;
  return (
    <div className="body-panel" data-testid={`body-${side}`}>
      <div className="body-bar">
        <span className="muted">{format_size(body.size)}</span>
        <select
          value={mode}
          aria-label={t("body.view")}
          title={t("body.view")}
          onChange={(e) => pick(e.target.value as BodyMode)}
          data-testid={`body-view-${side}`}
        >
          {kBodyModes.map((m) => (
            <option key={m} value={m} disabled={m !== "auto" && view_for(m, contentType, bytes, decoded) === null}>
              {m === "auto"
                ? t("body.view.auto", { kind: t(`body.view.${auto.kind === "code" ? "text" : auto.kind}`) })
                : t(`body.view.${m}`)}
            </option>
          ))}
        </select>
        {!stored && (
          <input
            type="search"
            className="body-search"
            aria-label={t("body.search")}
            placeholder={t("body.search")}
            data-testid="body-search"
            defaultValue={search.term}
            onKeyDown={(e) => {
              if (e.key === "Enter") void body_search.run((e.target as HTMLInputElement).value);
            }}
          />
        )}
        {!stored && search.term && (
          <span className="muted" data-testid="body-search-result">
            {search.error ??
              t("body.searchResult", {
                count: search.ids.size,
                here: search.ids.has(id) ? t("body.searchHere") : t("body.searchNotHere"),
              })}
          </span>
        )}
        {is_json && (
          <button aria-pressed={showJson} onClick={() => setShowJson((v) => !v)}>
            {t("body.jsonTools")}
          </button>
        )}
        {side === "response" && !stored && (
          <button onClick={() => void save_body(id)} data-testid="body-save">
            {t("body.save")}
          </button>
        )}
      </div>
      {side === "response" && saved.id === id && saved.message && (
        <p
          role={saved.failed ? "alert" : "status"}
          className={saved.failed ? "status-error" : "muted"}
          data-testid="body-saved"
        >
          {saved.message}
        </p>
      )}
      <div className={`body-content${is_json && showJson ? " with-json" : ""}`}>
        {view.kind === "image" && bytes ? (
          <ImageView bytes={bytes} mime={view.mime} label={label} />
        ) : view.kind === "hex" && raw ? (
          <HexView bytes={raw} label={label} />
        ) : text !== null && text.length > kEditorChars ? (
          <BigTextView text={text} label={label} term={term} />
        ) : text !== null ? (
          <CodeView text={text} lang={view.kind === "code" ? view.language : "text"} term={term} label={label} />
        ) : null}
        {is_json && showJson && text.length <= 8 * kEditorChars && <JsonTools input={text} compact />}
      </div>
    </div>
  );
}
