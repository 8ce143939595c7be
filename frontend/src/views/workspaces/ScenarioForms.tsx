// The scenario editor's forms: each section has its own Save and shows the engine's refusal in its
// own words; its fields follow changes made elsewhere until the user edits them.
import { useEffect, useState } from "react";
import type { PassthroughMode, Scenario } from "../../client/generated";
import { useT, type TextKey } from "../../i18n";
import { set_scenario_passthrough, set_scenario_ssl, set_scenario_tags, update_scenario } from "../../stores/scenarios";
import type { Outcome } from "../../stores/workspaces";
import { parse_tags, tags_text } from "../rules/rule_form";
import { Notice } from "./Dialog";
import { MetaFields, meta_input, meta_of } from "./scenario_meta";

const lines = (text: string) =>
  text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");

// A field that follows the engine's value (changed by another window or an agent) until the user
// edits it; once the engine holds what was typed, it follows again.
// Texts are compared in the form the engine keeps them (`canon`), so a saved edit counts as held.
export function useFollowed<T extends string>(
  engine: T,
  canon: (text: string) => string = (x) => x,
): [T, (v: T) => void] {
  const [s, set] = useState({ value: engine, base: engine });
  if (s.base !== engine) {
    const held = canon(s.value) === canon(s.base) || canon(s.value) === canon(engine);
    set(held ? { value: engine, base: engine } : { ...s, base: engine });
  }
  return [s.value, (value: T) => set((x) => ({ ...x, value }))];
}

const tags_canon = (text: string) => {
  const tags = parse_tags(text);
  // The engine keeps tags by key.
  return typeof tags === "number"
    ? text
    : tags_text(Object.fromEntries(Object.entries(tags).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))));
};

// Host lists as the engine keeps them: trimmed, lower-case, without trailing dots or blank lines.
const hosts_canon = (text: string) =>
  lines(text)
    .map((l) => l.toLowerCase().replace(/\.+$/, ""))
    .join("\n");

// One section of the editor: its own Save, its own refusal in the engine's words.
export function useSection() {
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const act = async <T,>(call: () => Promise<Outcome<T>>): Promise<boolean> => {
    set_busy(true);
    set_error(null);
    const out = await call();
    set_busy(false);
    if (!out.ok) set_error(out.error);
    return out.ok;
  };
  return { error, busy, act, clear: () => set_error(null) };
}

export type Section = ReturnType<typeof useSection>;

// A section's refusal by the engine, over its save button (held while the engine answers).
function SaveRow({
  section,
  testid,
  errorTestid,
  disabled = false,
  label = "ws.save",
}: {
  section: Section;
  testid: string;
  errorTestid?: string;
  disabled?: boolean;
  label?: TextKey;
}) {
  const { t } = useT();
  return (
    <>
      <Notice kind="error" text={section.error} testid={errorTestid} />
      <div className="ws-actions">
        <button type="submit" data-testid={testid} disabled={section.busy || disabled}>
          {t(label)}
        </button>
      </div>
    </>
  );
}

export function DescriptionForm({ scenario }: { scenario: Scenario }) {
  const { t } = useT();
  const [meta, set_meta] = useState(() => meta_of(scenario));
  const [meta_dirty, set_meta_dirty] = useState(false);
  const m = useSection();

  // Changes made elsewhere show unless the user is editing the description.
  useEffect(() => {
    if (!meta_dirty) set_meta(meta_of(scenario));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scenario.name, scenario.acceptanceCriteria, scenario.expectedOutcome, scenario.ticketUrl]);

  return (
    <form
      className="ws-group"
      onSubmit={(e) => {
        e.preventDefault();
        void m.act(() => update_scenario(scenario.id, meta_input(meta))).then((ok) => ok && set_meta_dirty(false));
      }}
    >
      <h3>{t("sc.description")}</h3>
      <MetaFields meta={meta} change={(p) => (set_meta({ ...meta, ...p }), set_meta_dirty(true), m.clear())} />
      <SaveRow section={m} testid="sc-save" errorTestid="sc-meta-error" disabled={!meta_dirty} />
    </form>
  );
}

export function TagsForm({ scenario }: { scenario: Scenario }) {
  const { t } = useT();
  const [tags, set_tags] = useFollowed(tags_text(scenario.tags), tags_canon);
  const tg = useSection();
  const parsed_tags = parse_tags(tags);
  return (
    <form
      className="ws-group"
      onSubmit={(e) => {
        e.preventDefault();
        if (typeof parsed_tags !== "number") void tg.act(() => set_scenario_tags(scenario.id, parsed_tags));
      }}
    >
      <h3>{t("sc.tags")}</h3>
      <label className="ws-field">
        <span className="muted">{t("rules.tagsHint")}</span>
        <textarea
          rows={2}
          data-testid="sc-field-tags"
          value={tags}
          onChange={(e) => (set_tags(e.target.value), tg.clear())}
        />
      </label>
      {typeof parsed_tags === "number" && <Notice kind="error" text={t("rules.tagsFault", { line: parsed_tags })} />}
      <SaveRow
        section={tg}
        testid="sc-save-tags"
        label="sc.saveTags"
        disabled={typeof parsed_tags === "number" || tags_canon(tags) === tags_canon(tags_text(scenario.tags))}
      />
    </form>
  );
}

export function PassthroughForm({ scenario }: { scenario: Scenario }) {
  const { t } = useT();
  const [mode, set_mode] = useFollowed<PassthroughMode | "">(scenario.passthrough?.mode ?? "");
  const [hosts, set_hosts] = useFollowed((scenario.passthrough?.allowHosts ?? []).join("\n"), hosts_canon);
  const pt = useSection();
  return (
    <form
      className="ws-group"
      onSubmit={(e) => {
        e.preventDefault();
        void pt.act(() => set_scenario_passthrough(scenario.id, mode ? { mode, allowHosts: lines(hosts) } : null));
      }}
    >
      <h3>{t("sc.passthrough")}</h3>
      <p className="muted">{t("sc.passthroughHint")}</p>
      <label className="ws-field">
        {t("sc.passthroughMode")}
        <select
          data-testid="sc-passthrough-mode"
          value={mode}
          onChange={(e) => (set_mode(e.target.value as PassthroughMode | ""), pt.clear())}
        >
          <option value="">{t("sc.mode.none")}</option>
          {(["allow", "denyUnmatched", "denyAll"] as const).map((v) => (
            <option key={v} value={v}>
              {t(`sc.mode.${v}` as TextKey)}
            </option>
          ))}
        </select>
      </label>
      <label className="ws-field">
        {t("sc.passthroughHosts")}
        <textarea
          rows={2}
          data-testid="sc-passthrough-hosts"
          value={hosts}
          disabled={!mode}
          onChange={(e) => (set_hosts(e.target.value), pt.clear())}
        />
      </label>
      <SaveRow section={pt} testid="sc-save-passthrough" errorTestid="sc-passthrough-error" />
    </form>
  );
}

export function SslForm({ scenario }: { scenario: Scenario }) {
  const { t } = useT();
  const [ssl, set_ssl] = useFollowed((scenario.sslPrerequisites ?? []).join("\n"), hosts_canon);
  const sl = useSection();
  return (
    <form
      className="ws-group"
      onSubmit={(e) => {
        e.preventDefault();
        void sl.act(() => set_scenario_ssl(scenario.id, lines(ssl)));
      }}
    >
      <h3>{t("sc.ssl")}</h3>
      <p className="muted">{t("sc.sslHint")}</p>
      <textarea
        rows={2}
        aria-label={t("sc.ssl")}
        data-testid="sc-ssl"
        value={ssl}
        onChange={(e) => (set_ssl(e.target.value), sl.clear())}
      />
      <SaveRow section={sl} testid="sc-save-ssl" errorTestid="sc-ssl-error" />
    </form>
  );
}
