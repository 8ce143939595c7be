// The scenarios of the workspace the dialog shows (the active one until another is picked): the
// list with tags, and the picked scenario's description, tags, tool switches, pass-through hosts,
// SSL prerequisites and rules; activation goes through the engine's preview first.
import { useState } from "react";
import type { Scenario } from "../../client/generated";
import { useT } from "../../i18n";
import { create_scenario, shown_scenarios } from "../../stores/scenarios";
import { useStore } from "../../stores/store";
import { workspaces } from "../../stores/workspaces";
import { FormDialog, Notice, SideList } from "./Dialog";
import { ScenarioImport, useImportFlow } from "./ImportDialog";
import { ScenarioEditor, type Note } from "./ScenarioEditor";
import { MetaFields, meta_input, type Meta } from "./scenario_meta";

export function ScenariosView() {
  const { t } = useT();
  const sc = useStore(shown_scenarios);
  const { payload } = useStore(workspaces);
  const [picked, set_picked] = useState<string | null>(null);
  const [creating, set_creating] = useState(false);
  const [note, set_note] = useState<Note>(null);
  const imports = useImportFlow("scenario", (text) => set_note({ kind: "ok", text }));
  const reg = sc.registry;
  const list = reg?.scenarios ?? [];
  const shown = list.find((s) => s.id === picked) ?? list.find((s) => s.id === reg?.activeScenarioId);
  const workspace = payload?.workspaces.find((w) => w.id === sc.workspace_id);

  return (
    <div className="ws-split">
      <div className="ws-side">
        <p className="muted">{t("sc.of", { name: workspace?.name ?? "" })}</p>
        <div className="ws-actions">
          <button type="button" data-testid="sc-new" onClick={() => set_creating(true)}>
            {t("sc.new")}
          </button>
          <button type="button" data-testid="sc-import" onClick={() => void imports.start()}>
            {t("sc.import")}
          </button>
        </div>
        <SideList
          items={list}
          label={t("sc.listLabel")}
          testid="sc-list"
          row="sc-row"
          shown={shown}
          pick={set_picked}
          render={(s) => (
            <>
              <span className="ws-name">{s.name}</span>
              {s.id === reg?.activeScenarioId && <span className="ws-badge">{t("ws.active")}</span>}
              <span className="sc-tags">
                {Object.entries(s.tags ?? {}).map(([k, v]) => (
                  <span key={k} className="sc-tag" data-testid="sc-tag">
                    {v ? `${k}=${v}` : k}
                  </span>
                ))}
              </span>
            </>
          )}
        />
        <Notice kind={note?.kind ?? "ok"} text={note?.text ?? null} testid="sc-panel-notice" />
      </div>
      {shown && reg && (
        <ScenarioEditor
          key={shown.id}
          scenario={shown}
          active={shown.id === reg.activeScenarioId}
          shared={reg.sharedRuleRefs}
          rules={sc.rules}
          onNote={set_note}
        />
      )}
      {creating && <NewScenario onClose={() => set_creating(false)} onMade={(s) => set_picked(s.id)} />}
      {imports.dialog && <ScenarioImport flow={imports} onImported={(s) => set_picked(s.id)} />}
    </div>
  );
}

function NewScenario({ onClose, onMade }: { onClose(): void; onMade(s: Scenario): void }) {
  const { t } = useT();
  const [meta, set_meta] = useState<Meta>({ name: "", acceptanceCriteria: "", expectedOutcome: "", ticketUrl: "" });
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const submit = async () => {
    set_busy(true);
    const out = await create_scenario(meta_input(meta));
    set_busy(false);
    if (!out.ok) return set_error(out.error);
    onMade(out.value);
    onClose();
  };
  return (
    <FormDialog
      title={t("sc.newTitle")}
      onClose={onClose}
      testid="sc-new-dialog"
      onSubmit={submit}
      submit={t("ws.create")}
      submitTestid="sc-new-create"
      busy={busy}
      error={error}
    >
      <MetaFields meta={meta} change={(m) => (set_meta({ ...meta, ...m }), set_error(null))} />
      <p className="muted">{t("sc.newHint")}</p>
    </FormDialog>
  );
}
