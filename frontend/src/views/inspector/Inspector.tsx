// The selected exchange: tabs for its overview, request and response, and the tabs other areas add.
// The tab and the scroll are kept per exchange, so going back to one shows it as it was left.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState } from "react";
import { format_duration, format_size } from "../../components/format";
import { useT, type T, type TextKey } from "../../i18n";
import type { RequestDetailsPreview, TimingInfo } from "../../client/generated";
import { details, type DetailsStore } from "../../stores/details";
import { Store, useStore } from "../../stores/store";
import { kEngineKeeps, type Row } from "../../stores/traffic";
import { extra_tabs } from "./extra_tabs";
import { offer_pane_tabs, run_pane_key, type PaneTabs } from "./pane_keys";
import { tls_state, type TlsState } from "./tls_state";
import { BodyPanel } from "./BodyPanel";
import { form_fields, header, media_type, request_cookies, response_cookies, url_fields } from "./body_format";
import "./inspector.css";

export { kInspectorKeys } from "./pane_keys";

interface Tab {
  id: string;
  label: TextKey;
}
const kOwnTabs: Tab[] = [
  { id: "overview", label: "insp.tab.overview" },
  { id: "request", label: "insp.tab.request" },
  { id: "response", label: "insp.tab.response" },
];

// The exchange's source: the live traffic's details, or those of a store kept on disk.
const Source = createContext<{ store: DetailsStore; stored: boolean }>({ store: details, stored: false });

// Where each exchange was left: its tab and the scroll of each tab.
const kViewMemory = new Map<string, { tab: string; scroll: Record<string, number> }>();
const kMemoryLimit = 500;
// An exchange not seen before opens at the tab chosen last.
let last_tab = "overview";

function remember(id: string): { tab: string; scroll: Record<string, number> } {
  let m = kViewMemory.get(id);
  if (!m) {
    m = { tab: last_tab, scroll: {} };
    kViewMemory.set(id, m);
    if (kViewMemory.size > kMemoryLimit) kViewMemory.delete(kViewMemory.keys().next().value!);
  }
  return m;
}

// Asks the inspector to show a tab of an exchange (the list's menu opens the replay editor so).
const tab_asked = new Store(0);
export function show_inspector_tab(id: string, tab: string): void {
  remember(id).tab = tab;
  last_tab = tab;
  tab_asked.set(tab_asked.get() + 1);
}

function copy(text: string) {
  void navigator.clipboard?.writeText(text).catch(() => undefined);
}

function Fields({
  rows,
  title,
  testid,
}: {
  rows: readonly (readonly [string, string])[];
  title: string;
  testid: string;
}) {
  const { t } = useT();
  if (rows.length === 0) return null;
  return (
    <section className="fields" data-testid={testid}>
      <h3>
        {title} <span className="muted">({rows.length})</span>
        <button
          className="link"
          onClick={() => copy(rows.map(([k, v]) => `${k}: ${v}`).join("\n"))}
          title={t("insp.copyHint")}
        >
          {t("insp.copy")}
        </button>
      </h3>
      <table>
        <tbody>
          {rows.map(([k, v], i) => (
            <tr key={i}>
              <th scope="row">{k}</th>
              <td>{v}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

const kPhases: (keyof TimingInfo)[] = [
  "poolWaitMs",
  "dnsResolutionMs",
  "tcpConnectMs",
  "tlsHandshakeMs",
  "requestUploadMs",
  "ttfbMs",
  "responseDownloadMs",
  "decompressMs",
  "breakpointMs",
  "scriptMs",
];

function Timing({ timing, t }: { timing: TimingInfo; t: T }) {
  const phases = kPhases.filter((k) => typeof timing[k] === "number");
  if (phases.length === 0) return null;
  const total = phases.reduce((s, k) => s + (timing[k] as number), 0) || 1;
  return (
    <section className="fields" data-testid="insp-timing">
      <h3>{t("insp.timing")}</h3>
      <table>
        <tbody>
          {phases.map((k) => (
            <tr key={k}>
              <th scope="row">{t(`insp.phase.${k}` as TextKey)}</th>
              <td>
                <span
                  className="phase-bar"
                  style={{ width: `${Math.max(2, ((timing[k] as number) / total) * 100)}%` }}
                />{" "}
                {format_duration(timing[k] as number)}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

const kTlsText: Record<TlsState, TextKey> = {
  none: "insp.tlsNone",
  decrypted: "insp.tlsIntercepted",
  tunnel: "insp.tlsPassthrough",
  tunnelRefused: "insp.tlsTunnelRefused",
  certificateRejected: "insp.tlsCertificateRejected",
};

function Overview({ row, p }: { row: Row; p: RequestDetailsPreview }) {
  const { t } = useT();
  const res = p.response;
  const body = useStore(useContext(Source).store).bodies.response;
  // The engine counts the body as it came over the wire and keeps it decoded.
  const decoded = body.state === "bytes" || body.state === "text" ? body.size : null;
  const coding = header(res?.headers, "content-encoding");
  const tools = [...new Set([...p.requestTools, ...p.responseTools])];
  const tls =
    kTlsText[
      tls_state({ method: p.request.method, url: p.request.url, status: p.request.status, failure: p.failure ?? null })
    ];
  const facts: [string, string][] = [
    [t("insp.url"), p.request.url],
    [t("insp.method"), p.request.method],
    [
      t("insp.status"),
      res ? String(res.status) : p.failure ? t("insp.failure", { kind: p.failure }) : t("row.pending"),
    ],
    [t("insp.protocol"), p.httpVersion ?? ""],
    [t("insp.tls"), t(tls)],
    [t("insp.remote"), p.remoteAddress ?? ""],
    [t("insp.client"), p.request.client ?? ""],
    [t("insp.started"), p.request.timestamp],
    [t("insp.answered"), res?.timestamp ?? ""],
    [t("insp.duration"), format_duration(row.duration)],
    [t("insp.requestSize"), format_size(p.requestBodySize)],
    [
      t("insp.responseWire"),
      p.responseBodySize !== null ? `${format_size(p.responseBodySize)}${coding ? ` (${coding})` : ""}` : "",
    ],
    [t("insp.responseDecoded"), format_size(decoded)],
    [
      t("insp.rules"),
      [p.answeringRule ? t("insp.answeredBy", { id: p.answeringRule.id }) : "", ...tools].filter(Boolean).join(", "),
    ],
  ];
  if (p.tunnelStats)
    facts.push([
      t("insp.tunnel"),
      t("insp.tunnelBytes", {
        up: format_size(p.tunnelStats.bytesUpstream),
        down: format_size(p.tunnelStats.bytesDownstream),
      }),
    ]);
  return (
    <>
      <dl className="overview" data-testid="insp-overview">
        {facts
          .filter(([, v]) => v !== "")
          .map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
      </dl>
      {p.timing && <Timing timing={p.timing} t={t} />}
    </>
  );
}

function RequestTab({ id, p }: { id: string; p: RequestDetailsPreview }) {
  const { t } = useT();
  const { store, stored } = useContext(Source);
  const s = useStore(store);
  const ct = header(p.request.headers, "content-type");
  const body = s.bodies.request;
  const form =
    media_type(ct) === "application/x-www-form-urlencoded" && body.state === "bytes"
      ? form_fields(new TextDecoder().decode(body.bytes))
      : [];
  return (
    <>
      <Fields rows={p.request.headers} title={t("insp.headers")} testid="insp-request-headers" />
      <Fields rows={url_fields(p.request.url)} title={t("insp.query")} testid="insp-query" />
      <Fields rows={form} title={t("insp.form")} testid="insp-form" />
      <Fields rows={request_cookies(p.request.headers)} title={t("insp.cookies")} testid="insp-request-cookies" />
      <h3>{t("insp.body")}</h3>
      <BodyPanel
        id={id}
        side="request"
        body={body}
        contentType={ct}
        declaredLength={header(p.request.headers, "content-length")}
        stored={stored}
      />
    </>
  );
}

function ResponseTab({ id, p }: { id: string; p: RequestDetailsPreview }) {
  const { t } = useT();
  const { store, stored } = useContext(Source);
  const s = useStore(store);
  if (!p.response)
    return <p className="muted">{p.failure ? t("insp.failure", { kind: p.failure }) : t("insp.noResponse")}</p>;
  const cookies = response_cookies(p.response.headers).map(
    (c) => [c.name, c.attributes ? `${c.value} (${c.attributes})` : c.value] as const,
  );
  return (
    <>
      <Fields rows={p.response.headers} title={t("insp.headers")} testid="insp-response-headers" />
      <Fields rows={cookies} title={t("insp.cookies")} testid="insp-response-cookies" />
      <h3>{t("insp.body")}</h3>
      <BodyPanel
        id={id}
        side="response"
        body={s.bodies.response}
        contentType={header(p.response.headers, "content-type")}
        declaredLength={header(p.response.headers, "content-length")}
        stored={stored}
      />
    </>
  );
}

// `store` and `stored` show an exchange kept on disk: its own details, and none of the tabs and
// actions that work on the live traffic.
export function Inspector({
  row,
  store = details,
  stored = false,
}: {
  row: Row;
  store?: DetailsStore;
  stored?: boolean;
}) {
  const { t, language } = useT();
  const s = useStore(store);
  const memory = remember(row.id);
  const [tab, setTab] = useState(memory.tab);
  const body = useRef<HTMLDivElement>(null);
  const tabs: Tab[] = [
    ...kOwnTabs,
    ...(stored ? [] : extra_tabs.filter((x) => x.applies(row))).map((x) => ({ id: x.id, label: x.label })),
  ];
  const current = tabs.some((x) => x.id === tab) ? tab : "overview";

  useEffect(() => {
    void store.open(row.id);
  }, [row.id, store]);
  const asked = useStore(tab_asked);
  useEffect(() => setTab(remember(row.id).tab), [row.id, asked]);
  // Scroll back to where this exchange's tab was left once its content is there.
  useLayoutEffect(() => {
    if (body.current && s.id === row.id && s.preview) body.current.scrollTop = remember(row.id).scroll[current] ?? 0;
  }, [row.id, current, s.id, s.preview]);

  // The arrows and the pane's keys pressed in the pane move the focus with the tab they choose,
  // once that tab is drawn: the focus stays on no tab left behind or content taken away.
  const follow_focus = useRef(false);
  const tab_list = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!follow_focus.current) return;
    follow_focus.current = false;
    tab_list.current?.querySelector<HTMLElement>(`[data-testid="insp-tab-${current}"]`)?.focus();
  });

  const choose = (id: string) => {
    memory.tab = id;
    last_tab = id;
    setTab(id);
  };
  const step = (by: number, focus: boolean) => {
    const i = tabs.findIndex((x) => x.id === current);
    follow_focus.current = focus;
    choose(tabs[(i + by + tabs.length) % tabs.length]!.id);
  };
  const own: PaneTabs = { step, copy_url: () => copy(row.url) };
  // The list and the pane's own box reach the main window's inspector through this.
  const latest = useRef(own);
  latest.current = own;
  useEffect(() => {
    if (stored) return;
    return offer_pane_tabs({
      step: (by, focus) => latest.current.step(by, focus),
      copy_url: () => latest.current.copy_url(),
    });
  }, [stored]);
  const on_key = (e: React.KeyboardEvent) => void run_pane_key(e, true, own);

  const extra = stored ? undefined : extra_tabs.find((x) => x.id === current);
  const ready = s.id === row.id && s.preview;
  return (
    <Source.Provider value={{ store, stored }}>
      <div className="inspector" onKeyDown={on_key} data-testid="inspector">
        <h2 className="pane-title">
          <span className="method">{row.method}</span> <span className="url">{row.url}</span>
          <button className="link" onClick={() => copy(row.url)} title={t("insp.copyUrlHint")}>
            {t("insp.copyUrl")}
          </button>
        </h2>
        <div className="insp-tabs" role="tablist" aria-label={t("insp.tabs")} ref={tab_list}>
          {tabs.map((x) => (
            <button
              key={x.id}
              role="tab"
              id={`insp-tab-${x.id}`}
              aria-selected={x.id === current}
              aria-controls="insp-panel"
              tabIndex={x.id === current ? 0 : -1}
              className={x.id === current ? "on" : ""}
              data-testid={`insp-tab-${x.id}`}
              onClick={() => choose(x.id)}
              onKeyDown={(e) => {
                if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
                  e.preventDefault();
                  step(e.key === "ArrowRight" ? 1 : -1, true);
                }
              }}
            >
              {t(x.label)}
            </button>
          ))}
        </div>
        <div
          className="insp-panel"
          id="insp-panel"
          role="tabpanel"
          aria-labelledby={`insp-tab-${current}`}
          ref={body}
          tabIndex={0}
          onScroll={(e) => (memory.scroll[current] = e.currentTarget.scrollTop)}
          data-testid="insp-panel"
        >
          {s.error && s.id === row.id ? (
            <p role="alert" className="status-error">
              {s.error}
            </p>
          ) : s.id === row.id && !s.loading && !s.preview ? (
            // The engine answered that it no longer holds this exchange.
            <p className="muted" role="status" data-testid="insp-gone">
              {stored ? t("insp.goneStored") : t("insp.gone", { limit: kEngineKeeps.toLocaleString(language) })}
            </p>
          ) : extra ? (
            extra.render(row)
          ) : !ready ? (
            <p className="muted" role="status">
              {t("insp.loading")}
            </p>
          ) : current === "overview" ? (
            <Overview row={row} p={s.preview!} />
          ) : current === "request" ? (
            <RequestTab id={row.id} p={s.preview!} />
          ) : (
            <ResponseTab id={row.id} p={s.preview!} />
          )}
        </div>
      </div>
    </Source.Provider>
  );
}
