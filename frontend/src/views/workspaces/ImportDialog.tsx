// Importing a bundle: the open dialog picks the file, the engine's preview says what would be added
// and what stops the import, and only then can the user import. A damaged file is refused with the
// reason and nothing changes.
import { useState } from "react";
import type { Scenario, ScenarioBundleInput, ScenarioImportPreview, Workspace } from "../../client/generated";
import { useT, type TextKey } from "../../i18n";
import { import_scenario, preview_scenario_import, type SharedRules } from "../../stores/scenarios";
import {
  import_workspace,
  kRuleKinds,
  preview_workspace_import,
  type RuleCounts,
  type WorkspaceImportPreview,
} from "../../stores/workspaces";
import { Lines } from "./ActivationDialog";
import { Dialog, Notice } from "./Dialog";
import { ask_open_path, read_text_file } from "./files";

type Kind = "workspace" | "scenario";

interface DialogState {
  path: string;
  // The file cannot be imported at all: its reason, and no preview.
  refused: string | null;
  workspace?: WorkspaceImportPreview;
  scenario?: { bundle: ScenarioBundleInput; preview: ScenarioImportPreview; shared: SharedRules };
}

export interface ImportFlow {
  kind: Kind;
  dialog: DialogState | null;
  set(d: DialogState | null): void;
  start(): Promise<void>;
  done(text: string): void;
}

export function useImportFlow(kind: Kind, onDone: (text: string) => void): ImportFlow {
  const { t } = useT();
  const [dialog, set] = useState<DialogState | null>(null);
  const start = async () => {
    let path: string | null;
    try {
      path = await ask_open_path({
        title: t(kind === "workspace" ? "ws.importTitle" : "sc.importTitle"),
        filters: [{ name: t("ws.bundleFilter"), extensions: ["json"] }],
      });
    } catch (e) {
      return set({ path: "", refused: e instanceof Error ? e.message : String(e) });
    }
    if (path === null) return;
    if (kind === "workspace") {
      const out = await preview_workspace_import(path);
      return set(out.ok ? { path, refused: null, workspace: out.value } : { path, refused: out.error });
    }
    let bundle: ScenarioBundleInput;
    try {
      const parsed: unknown = JSON.parse(await read_text_file(path));
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error(t("sc.notABundle"));
      bundle = parsed as ScenarioBundleInput;
    } catch (e) {
      return set({ path, refused: e instanceof Error ? e.message : String(e) });
    }
    const out = await preview_scenario_import(bundle, "merge");
    set(
      out.ok
        ? { path, refused: null, scenario: { bundle, preview: out.value, shared: "merge" } }
        : { path, refused: out.error },
    );
  };
  return { kind, dialog, set, start, done: onDone };
}

function Counts({ counts }: { counts: RuleCounts }) {
  const { t } = useT();
  const lines = kRuleKinds
    .filter((k) => counts[k] > 0)
    .map((k) => t("ws.lossRules", { count: counts[k], tool: t(`tools.${k}` as TextKey) }));
  return <>{lines.length ? lines.map((l) => <li key={l}>{l}</li>) : <li>{t("ws.lossNoRules")}</li>}</>;
}

function Refused({ flow }: { flow: ImportFlow }) {
  const { t } = useT();
  return (
    <>
      <Notice
        kind="error"
        text={t("ws.importRefused", { message: flow.dialog?.refused ?? "" })}
        testid="import-refused"
      />
      <p className="muted">{t("ws.importNothingChanged")}</p>
      <div className="ws-actions">
        <button type="button" data-autofocus onClick={() => flow.set(null)}>
          {t("ws.close")}
        </button>
      </div>
    </>
  );
}

// The engine's refusal of the import, if any, over the import and cancel buttons.
function ImportActions({
  flow,
  error,
  disabled,
  go,
}: {
  flow: ImportFlow;
  error: string | null;
  disabled: boolean;
  go(): Promise<void>;
}) {
  const { t } = useT();
  return (
    <>
      <Notice kind="error" text={error} />
      <div className="ws-actions">
        <button
          type="button"
          className="primary"
          data-testid="import-confirm"
          disabled={disabled}
          onClick={() => void go()}
        >
          {t("ws.importDo")}
        </button>
        <button type="button" onClick={() => flow.set(null)}>
          {t("ws.cancel")}
        </button>
      </div>
    </>
  );
}

export function WorkspaceImport({ flow, onImported }: { flow: ImportFlow; onImported(w: Workspace): void }) {
  const { t } = useT();
  const d = flow.dialog!;
  const p = d.workspace;
  const [name, set_name] = useState(p?.name ?? "");
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const go = async () => {
    set_busy(true);
    const out = await import_workspace(d.path, name);
    set_busy(false);
    if (!out.ok) return set_error(out.error);
    flow.set(null);
    flow.done(t("ws.imported", { name: out.value.name }));
    onImported(out.value);
  };
  return (
    <Dialog title={t("ws.importTitle")} onClose={() => flow.set(null)} testid="import-dialog">
      <p className="muted ws-path">{d.path}</p>
      {d.refused !== null || !p ? (
        <Refused flow={flow} />
      ) : (
        <div className="ws-stack" data-testid="import-preview">
          <h3>{t("ws.importAdds")}</h3>
          <ul>
            <li>{t("ws.importWorkspace", { name: p.name })}</li>
            <li>{t("ws.importScenarios", { count: p.scenarioCount })}</li>
            <Counts counts={p.ruleCounts} />
            {p.embeddedFiles > 0 && <li>{t("ws.importFiles", { count: p.embeddedFiles })}</li>}
          </ul>
          <p className="muted">{t("ws.importBeside")}</p>
          <Lines title={t("ws.importErrors")} lines={p.errors} testid="import-errors" />
          <Lines title={t("sc.sslMissing")} lines={p.unsatisfiedSslHosts} />
          <Lines title={t("sc.warnings")} lines={p.warnings} testid="import-warnings" />
          <label className="ws-field">
            {t("ws.importName")}
            <input
              data-testid="import-name"
              value={name}
              onChange={(e) => (set_name(e.target.value), set_error(null))}
            />
          </label>
          <ImportActions flow={flow} error={error} disabled={busy || p.errors.length > 0} go={go} />
        </div>
      )}
    </Dialog>
  );
}

export function ScenarioImport({ flow, onImported }: { flow: ImportFlow; onImported(s: Scenario): void }) {
  const { t } = useT();
  const d = flow.dialog!;
  const s = d.scenario;
  const [name, set_name] = useState(s?.preview.name ?? "");
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);

  // A change of the name or of the shared rules is previewed again before it can be imported.
  const repreview = async (bundle: ScenarioBundleInput, shared: SharedRules) => {
    set_busy(true);
    const out = await preview_scenario_import(bundle, shared);
    set_busy(false);
    if (out.ok) flow.set({ ...d, scenario: { bundle, preview: out.value, shared } });
    else set_error(out.error);
  };
  const go = async () => {
    if (!s) return;
    set_busy(true);
    const out = await import_scenario(s.bundle, s.shared);
    set_busy(false);
    if (!out.ok) return set_error(out.error);
    flow.set(null);
    flow.done(t("sc.imported", { name: out.value.name }));
    onImported(out.value);
  };
  const renamed = s && name.trim() !== s.preview.name;
  const p = s?.preview;
  return (
    <Dialog title={t("sc.importTitle")} onClose={() => flow.set(null)} testid="import-dialog">
      <p className="muted ws-path">{d.path}</p>
      {d.refused !== null || !s || !p ? (
        <Refused flow={flow} />
      ) : (
        <div className="ws-stack" data-testid="import-preview">
          <h3>{t("ws.importAdds")}</h3>
          <ul>
            <li>{t("sc.importScenario", { name: p.name })}</li>
            <Counts counts={p.ruleCounts} />
            {p.embeddedFiles.map((f) => (
              <li key={f}>{t("sc.importFile", { file: f })}</li>
            ))}
          </ul>
          {p.omittedSharedRules.length > 0 && (
            <Lines
              title={t("sc.importOmitted")}
              lines={p.omittedSharedRules.map((r) => `${t(`tools.${r.tool}` as TextKey)}: ${r.ruleName}`)}
              testid="import-omitted"
            />
          )}
          {p.nameCollision && (
            <p className="ws-warn" role="alert" data-testid="import-collision">
              {t("sc.importCollision", { name: p.name })}
            </p>
          )}
          <Lines title={t("ws.importErrors")} lines={p.errors} testid="import-errors" />
          <Lines title={t("sc.sslMissing")} lines={p.unsatisfiedSslHosts} />
          <Lines title={t("sc.warnings")} lines={p.warnings} testid="import-warnings" />
          <fieldset className="ws-field">
            <legend>{t("sc.importShared")}</legend>
            {(["merge", "omit"] as const).map((v) => (
              <label key={v}>
                <input
                  type="radio"
                  name="shared-rules"
                  checked={s.shared === v}
                  data-testid={`import-shared-${v}`}
                  onChange={() => void repreview(s.bundle, v)}
                />
                {t(`sc.importShared.${v}` as TextKey)}
              </label>
            ))}
          </fieldset>
          <form
            className="ws-row-form"
            onSubmit={(e) => {
              e.preventDefault();
              void repreview({ ...s.bundle, metadata: { ...s.bundle.metadata, name } }, s.shared);
            }}
          >
            <label>
              {t("sc.importName")}
              <input
                data-testid="import-name"
                value={name}
                onChange={(e) => (set_name(e.target.value), set_error(null))}
              />
            </label>
            <button type="submit" data-testid="import-repreview" disabled={busy || !renamed}>
              {t("sc.importRepreview")}
            </button>
          </form>
          <ImportActions
            flow={flow}
            error={error}
            disabled={busy || renamed || p.errors.length > 0 || p.nameCollision}
            go={go}
          />
        </div>
      )}
    </Dialog>
  );
}
