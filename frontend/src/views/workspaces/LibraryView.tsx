// A workspace's rules by tool, as the engine keeps them (for the active workspace the engine's lists,
// for another its files), and a rule copied to another workspace.
import { useState } from "react";
import type { RuleAssignmentTargetInput, RuleKind, Workspace } from "../../client/generated";
import { useT, type TextKey } from "../../i18n";
import { useStore } from "../../stores/store";
import {
  copy_rule_to_workspace,
  import_map_local_rule,
  kRuleKinds,
  kRuleLists,
  library,
  workspaces,
  type AnyRule,
} from "../../stores/workspaces";
import { FormDialog, Notice } from "./Dialog";
import { ask_open_path, extension_of, file_name, read_file_base64 } from "./files";

type Target = "active" | "shared" | "ruleLibrary";

export function LibraryView({ workspace }: { workspace: Workspace }) {
  const { t } = useT();
  const lib = useStore(library);
  const { payload } = useStore(workspaces);
  const [copying, set_copying] = useState<{ kind: RuleKind; id: string } | null>(null);
  const [importing, set_importing] = useState<{ path: string; base64: string } | null>(null);
  const [pick_error, set_pick_error] = useState<string | null>(null);
  const pick_file = async () => {
    set_pick_error(null);
    try {
      const path = await ask_open_path({ title: t("ws.importRuleTitle"), filters: [] });
      if (path !== null) set_importing({ path, base64: await read_file_base64(path) });
    } catch (e) {
      set_pick_error(e instanceof Error ? e.message : String(e));
    }
  };
  const rules = lib.id === workspace.id ? lib.rules : null;
  const total = rules ? kRuleKinds.reduce((n, k) => n + rules[kRuleLists[k]].length, 0) : 0;
  return (
    <section className="ws-group ws-library" data-testid="ws-library" aria-label={t("ws.rules")}>
      <div className="ws-actions">
        <h3>{t("ws.rules")}</h3>
        <span className="spacer" />
        <button type="button" data-testid="ws-import-rule" onClick={() => void pick_file()}>
          {t("ws.importRule")}
        </button>
      </div>
      <Notice kind="error" text={pick_error} />
      <Notice kind="error" text={lib.id === workspace.id ? lib.error : null} />
      {importing && <ImportRule workspace={workspace} file={importing} onClose={() => set_importing(null)} />}
      {rules && total === 0 && <p className="muted">{t("ws.noRules")}</p>}
      {rules &&
        kRuleKinds.map((k) => {
          const list: AnyRule[] = rules[kRuleLists[k]];
          if (list.length === 0) return null;
          return (
            <div key={k} className="sc-rule-kind" data-testid={`ws-library-${k}`}>
              <h4>
                {t(`tools.${k}` as TextKey)} <span className="muted">({list.length})</span>
              </h4>
              <ul>
                {list.map((r) => (
                  <li key={r.id} className={`sc-rule ${r.enabled ? "" : "rule-off"}`} data-testid="ws-library-rule">
                    <span className="ws-name">{r.name}</span>
                    <span className="muted rule-pattern">
                      {r.method ? `${r.method} ` : ""}
                      {r.urlPattern}
                    </span>
                    {!r.enabled && <span className="ws-badge">{t("rules.off")}</span>}
                    {(payload?.workspaces.length ?? 0) > 1 && (
                      <button
                        type="button"
                        data-testid="ws-copy-rule"
                        onClick={() => set_copying({ kind: k, id: r.id })}
                      >
                        {t("ws.copyTo")}
                      </button>
                    )}
                    {copying?.kind === k && copying.id === r.id && (
                      <CopyRule kind={k} rule={r} source={workspace} onClose={() => set_copying(null)} />
                    )}
                  </li>
                ))}
              </ul>
            </div>
          );
        })}
    </section>
  );
}

function CopyRule({
  kind,
  rule,
  source,
  onClose,
}: {
  kind: RuleKind;
  rule: AnyRule;
  source: Workspace;
  onClose(): void;
}) {
  const { t } = useT();
  const { payload } = useStore(workspaces);
  const others = payload?.workspaces.filter((w) => w.id !== source.id) ?? [];
  const [target, set_target] = useState(others[0]?.id ?? "");
  const [where, set_where] = useState<Target>("active");
  const [error, set_error] = useState<string | null>(null);
  const [done, set_done] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const assignment = assignment_of(where);
  const copy = async () => {
    set_busy(true);
    set_error(null);
    const out = await copy_rule_to_workspace(kind, rule.id, source.id, target, assignment);
    set_busy(false);
    if (!out.ok) return set_error(out.error);
    set_done(t("ws.copied", { name: rule.name, workspace: others.find((w) => w.id === target)?.name ?? "" }));
  };
  return (
    <form
      className="ws-copy"
      data-testid="ws-copy-form"
      onSubmit={(e) => {
        e.preventDefault();
        void copy();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          onClose();
        }
      }}
    >
      <label>
        {t("ws.copyTarget")}
        <select data-testid="ws-copy-target" value={target} onChange={(e) => set_target(e.target.value)} data-autofocus>
          {others.map((w) => (
            <option key={w.id} value={w.id}>
              {w.name}
            </option>
          ))}
        </select>
      </label>
      <WhereField where={where} change={set_where} testid="ws-copy-where" />
      <button type="submit" className="primary" data-testid="ws-copy-do" disabled={busy || !target}>
        {t("ws.copy")}
      </button>
      <button type="button" onClick={onClose}>
        {t("ws.close")}
      </button>
      <Notice kind="error" text={error} />
      <Notice kind="ok" text={done} testid="ws-copy-done" />
    </form>
  );
}

const kTargets: Target[] = ["active", "shared", "ruleLibrary"];

// Where a copied or imported rule goes.
function WhereField({ where, change, testid }: { where: Target; change(w: Target): void; testid: string }) {
  const { t } = useT();
  return (
    <label>
      {t("ws.copyWhere")}
      <select data-testid={testid} value={where} onChange={(e) => change(e.target.value as Target)}>
        {kTargets.map((v) => (
          <option key={v} value={v}>
            {t(`ws.copyWhere.${v}` as TextKey)}
          </option>
        ))}
      </select>
    </label>
  );
}

const assignment_of = (where: Target): RuleAssignmentTargetInput | null =>
  where === "active" ? null : { type: where };

// A local file made a Map Local rule of this workspace: the engine stores its own copy of the file.
function ImportRule({
  workspace,
  file,
  onClose,
}: {
  workspace: Workspace;
  file: { path: string; base64: string };
  onClose(): void;
}) {
  const { t } = useT();
  const name0 = file_name(file.path);
  const [name, set_name] = useState(name0);
  const [pattern, set_pattern] = useState("");
  const [status, set_status] = useState("200");
  const [where, set_where] = useState<Target>("active");
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const go = async () => {
    set_busy(true);
    set_error(null);
    // The import takes an empty pattern, which no request would meet; any other the engine judges.
    if (pattern.trim() === "") {
      set_busy(false);
      return set_error(t("rules.required"));
    }
    const code = status.trim() === "" ? null : Number(status);
    if (code !== null && !Number.isInteger(code)) {
      set_busy(false);
      return set_error(t("rules.numberFault", { min: 100, max: 999 }));
    }
    const out = await import_map_local_rule(
      workspace.id,
      { name, urlPattern: pattern, method: null, statusCode: code },
      file.base64,
      extension_of(file.path),
      assignment_of(where),
    );
    set_busy(false);
    if (out.ok) onClose();
    else set_error(out.error);
  };
  return (
    <FormDialog
      title={t("ws.importRuleTitle")}
      onClose={onClose}
      testid="ws-import-rule-dialog"
      onSubmit={go}
      submit={t("ws.importDo")}
      submitTestid="ws-import-rule-do"
      busy={busy}
      error={error}
    >
      <p className="muted ws-path">{t("ws.importRuleFile", { file: file.path })}</p>
      <label>
        {t("ws.name")}
        <input data-testid="ws-import-rule-name" value={name} onChange={(e) => set_name(e.target.value)} />
      </label>
      <label>
        {t("rules.urlPattern")}
        <input
          data-testid="ws-import-rule-pattern"
          spellCheck={false}
          value={pattern}
          placeholder="https://api.example.com/users/*"
          onChange={(e) => (set_pattern(e.target.value), set_error(null))}
        />
      </label>
      <label>
        {t("ws.importRuleStatus")}
        <input
          data-testid="ws-import-rule-status"
          inputMode="numeric"
          value={status}
          onChange={(e) => set_status(e.target.value)}
        />
      </label>
      <WhereField where={where} change={set_where} testid="ws-import-rule-where" />
    </FormDialog>
  );
}
