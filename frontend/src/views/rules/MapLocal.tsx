// Map local: answer matching requests with inline content, a local file or a remote URL, with
// a status and headers of the rule's own. A local file is shown and edited in place.
import { useEffect, useState } from "react";
import { EngineError, invoke } from "../../client";
import type {
  MapLocalCondition,
  MapLocalConditionOp,
  MapLocalHeader,
  MapLocalJsonPathCondition,
  MapLocalMatch,
  MapLocalRule,
  MapLocalSourceType,
} from "../../client/generated";
import { format_size } from "../../components/format";
import { useT, type T } from "../../i18n";
import { map_local } from "../../stores/rules";
import { Field } from "./Field";
import { RuleToolView, type FieldsProps } from "./RuleTool";
import { new_rule, type FieldFaults } from "./rule_form";

const kSources: MapLocalSourceType[] = ["inline", "localFile", "remoteUrl"];

function blank(t: T): MapLocalRule {
  return {
    ...new_rule("", t("rules.newName")),
    sourceType: "inline",
    body: "",
    localPath: "",
    remoteUrl: null,
    statusCode: null,
    responseHeaders: [],
  };
}

function check(rule: MapLocalRule, t: T): FieldFaults {
  const f: FieldFaults = {};
  const s = rule.statusCode;
  if (s !== null && s !== undefined && (!Number.isInteger(s) || s < 100 || s > 599))
    f.statusCode = t("rules.numberFault", { min: 100, max: 599 });
  if (rule.sourceType === "localFile" && rule.localPath.trim() === "") f.localPath = t("rules.required");
  if (rule.sourceType === "remoteUrl" && !(rule.remoteUrl ?? "").trim()) f.remoteUrl = t("rules.required");
  return f;
}

function Fields({ draft, change, faults }: FieldsProps<MapLocalRule>) {
  const { t } = useT();
  const headers = draft.responseHeaders ?? [];
  const set_header = (i: number, patch: Partial<MapLocalHeader>) =>
    change({ responseHeaders: headers.map((h, j) => (j === i ? { ...h, ...patch } : h)) });
  return (
    <>
      <fieldset className="rule-source">
        <legend>{t("mapLocal.source")}</legend>
        {kSources.map((s) => (
          <label key={s}>
            <input
              type="radio"
              name="map-local-source"
              data-testid={`source-${s}`}
              checked={draft.sourceType === s}
              onChange={() => change({ sourceType: s })}
            />
            {t(`mapLocal.${s}`)}
          </label>
        ))}
      </fieldset>
      {draft.sourceType === "inline" && (
        <Field label={t("mapLocal.body")}>
          {(id) => (
            <textarea
              id={id}
              rows={6}
              spellCheck={false}
              className="mono"
              data-testid="field-body"
              value={draft.body ?? ""}
              onChange={(e) => change({ body: e.target.value })}
            />
          )}
        </Field>
      )}
      {draft.sourceType === "localFile" && (
        <>
          <Field label={t("mapLocal.localPath")} fault={faults.localPath}>
            {(id) => (
              <input
                id={id}
                data-testid="field-localPath"
                spellCheck={false}
                value={draft.localPath}
                onChange={(e) => change({ localPath: e.target.value })}
              />
            )}
          </Field>
          {draft.localPath.trim() !== "" && <LocalFile path={draft.localPath.trim()} key={draft.localPath.trim()} />}
        </>
      )}
      {draft.sourceType === "remoteUrl" && (
        <Field label={t("mapLocal.remoteUrlField")} fault={faults.remoteUrl}>
          {(id) => (
            <input
              id={id}
              data-testid="field-remoteUrl"
              spellCheck={false}
              value={draft.remoteUrl ?? ""}
              onChange={(e) => change({ remoteUrl: e.target.value || null })}
            />
          )}
        </Field>
      )}
      <Field label={t("mapLocal.status")} hint={t("mapLocal.statusHint")} fault={faults.statusCode}>
        {(id) => (
          <input
            id={id}
            inputMode="numeric"
            data-testid="field-statusCode"
            value={draft.statusCode ?? ""}
            onChange={(e) => change({ statusCode: e.target.value.trim() === "" ? null : Number(e.target.value) })}
          />
        )}
      </Field>
      <fieldset className="rule-headers">
        <legend>{t("mapLocal.headers")}</legend>
        {headers.map((h, i) => (
          <div className="rule-header" key={i}>
            <input
              aria-label={t("mapLocal.headerName")}
              data-testid="header-name"
              value={h.name}
              onChange={(e) => set_header(i, { name: e.target.value })}
            />
            <input
              aria-label={t("mapLocal.headerValue")}
              data-testid="header-value"
              value={h.value}
              onChange={(e) => set_header(i, { value: e.target.value })}
            />
            <button
              type="button"
              aria-label={t("mapLocal.removeHeader", { name: h.name })}
              onClick={() => change({ responseHeaders: headers.filter((_, j) => j !== i) })}
            >
              ×
            </button>
          </div>
        ))}
        <button
          type="button"
          data-testid="header-add"
          onClick={() => change({ responseHeaders: [...headers, { name: "", value: "" }] })}
        >
          {t("mapLocal.addHeader")}
        </button>
        {faults.responseHeaders && (
          <span className="rule-fault" role="alert" data-testid="field-fault">
            {faults.responseHeaders}
          </span>
        )}
      </fieldset>
      <MatchFields match={draft.match} change={(match) => change({ match })} fault={faults.match} />
    </>
  );
}

const kOps: MapLocalConditionOp[] = ["equals", "exists", "absent"];

// How a match condition holds: the value equals, or the name is there or missing.
function OpSelect({
  op,
  change,
  testid,
}: {
  op: MapLocalConditionOp;
  change(op: MapLocalConditionOp): void;
  testid?: string;
}) {
  const { t } = useT();
  return (
    <select
      aria-label={t("mapLocal.match.op")}
      data-testid={testid}
      value={op}
      onChange={(e) => change(e.target.value as MapLocalConditionOp)}
    >
      {kOps.map((o) => (
        <option key={o} value={o}>
          {t(`mapLocal.match.${o}`)}
        </option>
      ))}
    </select>
  );
}

// A JSON path condition's value as typed: JSON when it reads as JSON, else the text itself.
function json_value(text: string): MapLocalJsonPathCondition["value"] {
  try {
    return JSON.parse(text) as MapLocalJsonPathCondition["value"];
  } catch {
    return text;
  }
}

// What else a request must carry for the rule to answer it; an empty match is no match at all.
function MatchFields({
  match,
  change,
  fault,
}: {
  match: MapLocalMatch | null | undefined;
  change(m: MapLocalMatch | null): void;
  fault?: string | undefined;
}) {
  const { t } = useT();
  const m: MapLocalMatch = match ?? {};
  const set = (patch: Partial<MapLocalMatch>) => {
    const next = { ...m, ...patch };
    const empty =
      !next.bodyContains && !next.headers?.length && !next.queryParams?.length && !next.bodyJsonPath?.length;
    change(empty ? null : next);
  };
  const conditions = (key: "queryParams" | "headers") => {
    const list = m[key] ?? [];
    const put = (i: number, patch: Partial<MapLocalCondition>) =>
      set({ [key]: list.map((c, j) => (j === i ? { ...c, ...patch } : c)) });
    return (
      <div className="rule-conditions" data-testid={`match-${key}`}>
        <span className="muted">{t(`mapLocal.match.${key}`)}</span>
        {list.map((c, i) => (
          <div className="rule-header" key={i}>
            <input
              aria-label={t("mapLocal.match.name")}
              data-testid="cond-name"
              value={c.name}
              onChange={(e) => put(i, { name: e.target.value })}
            />
            <OpSelect op={c.op} change={(op) => put(i, { op })} testid="cond-op" />
            <input
              aria-label={t("mapLocal.match.value")}
              data-testid="cond-value"
              disabled={c.op !== "equals"}
              value={c.value}
              onChange={(e) => put(i, { value: e.target.value })}
            />
            <button
              type="button"
              aria-label={t("mapLocal.match.remove")}
              onClick={() => set({ [key]: list.filter((_, j) => j !== i) })}
            >
              ×
            </button>
          </div>
        ))}
        <button
          type="button"
          data-testid={`add-${key}`}
          onClick={() => set({ [key]: [...list, { name: "", op: "equals", value: "" }] })}
        >
          {t("mapLocal.match.add")}
        </button>
      </div>
    );
  };
  const paths = m.bodyJsonPath ?? [];
  const put_path = (i: number, patch: Partial<MapLocalJsonPathCondition>) =>
    set({ bodyJsonPath: paths.map((c, j) => (j === i ? { ...c, ...patch } : c)) });
  return (
    <details className="rule-match" open={match ? true : undefined}>
      <summary>{t("mapLocal.match")}</summary>
      {conditions("queryParams")}
      {conditions("headers")}
      <Field label={t("mapLocal.match.bodyContains")}>
        {(id) => (
          <input
            id={id}
            data-testid="match-bodyContains"
            value={m.bodyContains ?? ""}
            onChange={(e) => set({ bodyContains: e.target.value || null })}
          />
        )}
      </Field>
      <div className="rule-conditions" data-testid="match-bodyJsonPath">
        <span className="muted">{t("mapLocal.match.bodyJsonPath")}</span>
        {paths.map((c, i) => (
          <div className="rule-header" key={i}>
            <input
              aria-label={t("mapLocal.match.path")}
              value={c.path}
              onChange={(e) => put_path(i, { path: e.target.value })}
            />
            <OpSelect op={c.op} change={(op) => put_path(i, { op })} />
            <input
              aria-label={t("mapLocal.match.value")}
              disabled={c.op !== "equals"}
              defaultValue={typeof c.value === "string" ? c.value : JSON.stringify(c.value)}
              onChange={(e) => put_path(i, { value: json_value(e.target.value) })}
            />
            <button
              type="button"
              aria-label={t("mapLocal.match.remove")}
              onClick={() => set({ bodyJsonPath: paths.filter((_, j) => j !== i) })}
            >
              ×
            </button>
          </div>
        ))}
        <button type="button" onClick={() => set({ bodyJsonPath: [...paths, { path: "", op: "equals", value: "" }] })}>
          {t("mapLocal.match.add")}
        </button>
      </div>
      {fault && (
        <span className="rule-fault" role="alert" data-testid="field-fault">
          {fault}
        </span>
      )}
    </details>
  );
}

// The file a rule serves, read through the engine and written back by it.
function LocalFile({ path }: { path: string }) {
  const { t } = useT();
  const [text, set_text] = useState<string | null>(null);
  const [binary, set_binary] = useState<number | null>(null);
  const [status, set_status] = useState<string | null>(null);
  const [open, set_open] = useState(false);

  useEffect(() => {
    if (!open) return;
    let live = true;
    set_status(t("mapLocal.fileLoading"));
    invoke("read_map_local_file_bytes", { path })
      .then(async (bytes) => {
        if (!live) return;
        try {
          set_text(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
          set_binary(null);
        } catch {
          set_binary(bytes.byteLength);
          set_text(null);
        }
        set_status(null);
      })
      .catch(async (e: unknown) => {
        // Where the bytes cannot come (a dev server's page), the text form still can.
        try {
          const s = await invoke("read_map_local_file", { path });
          if (live) {
            set_text(s);
            set_status(null);
          }
        } catch {
          if (live)
            set_status(t("mapLocal.fileError", { message: EngineError.from("read_map_local_file_bytes", e).message }));
        }
      });
    return () => {
      live = false;
    };
    // Read again only for another path.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, open]);

  if (!open)
    return (
      <button type="button" data-testid="file-open" onClick={() => set_open(true)}>
        {t("mapLocal.fileOpen")}
      </button>
    );
  return (
    <div className="rule-file" data-testid="map-local-file">
      {binary !== null && <p className="muted">{t("mapLocal.fileBinary", { size: format_size(binary) })}</p>}
      {text !== null && (
        <>
          <textarea
            aria-label={t("mapLocal.file")}
            rows={8}
            spellCheck={false}
            className="mono"
            data-testid="file-text"
            value={text}
            onChange={(e) => {
              set_text(e.target.value);
              set_status(null);
            }}
          />
          <button
            type="button"
            data-testid="file-save"
            onClick={() =>
              invoke("write_map_local_file", { path, content: text })
                .then(() => set_status(t("mapLocal.fileSaved")))
                .catch((e: unknown) =>
                  set_status(
                    t("mapLocal.fileWriteError", { message: EngineError.from("write_map_local_file", e).message }),
                  ),
                )
            }
          >
            {t("mapLocal.fileSave")}
          </button>
        </>
      )}
      {status && (
        <span className="muted" role="status" data-testid="file-status">
          {status}
        </span>
      )}
    </div>
  );
}

export function MapLocalTool() {
  return (
    <RuleToolView
      tool={map_local}
      title="tools.mapLocal"
      blank={blank}
      check={check}
      Fields={Fields}
      summary={(r, t) => (r.statusCode ? `${r.statusCode} · ` : "") + t(`mapLocal.${r.sourceType}`)}
    />
  );
}
