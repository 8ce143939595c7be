// A new traffic session: its name, what it takes (the traffic from now on, what was captured, or the
// selected exchanges) and of which traffic. The engine checks every field; its words show here.
import { useEffect, useRef, useState } from "react";
import { EngineError } from "../../client";
import type { CreateSessionInput, SessionScopeInput } from "../../client/generated";
import { useT } from "../../i18n";
import { filter } from "../../stores/filter";
import { selection } from "../../stores/selection";
import { sessions } from "../../stores/sessions";
import { useStore } from "../../stores/store";
import { default_session_name, sessions_ui, type Take } from "./ui";

type ScopeKind = "all" | "host" | "app" | "query";

export function NewSessionForm({ take: first, onDone }: { take: Take; onDone(id: string | null): void }) {
  const { t } = useT();
  const f = useStore(filter);
  const picked = useStore(selection).selected;
  const [name, set_name] = useState(() => default_session_name());
  const [take, set_take] = useState<Take>(first);
  const [scope, set_scope] = useState<ScopeKind>("all");
  const [host, set_host] = useState("");
  const [app, set_app] = useState("");
  const [stop_after, set_stop_after] = useState("");
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const name_input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    name_input.current?.focus();
    name_input.current?.select();
  }, []);
  useEffect(() => set_take(first), [first]);

  const records = take === "new" || take === "existingAndNew";
  const submit = async () => {
    const scope_input: SessionScopeInput =
      take === "selection"
        ? { kind: "selection" }
        : scope === "host"
          ? { kind: "host", host }
          : scope === "app"
            ? { kind: "app", name: app }
            : scope === "query" && f.query
              ? { kind: "query", query: f.query }
              : { kind: "all" };
    const secs = stop_after.trim() === "" ? null : Number(stop_after.trim());
    if (secs !== null && !/^\d+$/.test(stop_after.trim())) {
      set_error(t("form.stopAfterBad"));
      return;
    }
    const input: CreateSessionInput = {
      name,
      scope: scope_input,
      capture: take === "selection" ? "existing" : take,
      ...(take === "selection" ? { requestIds: [...picked] } : {}),
      ...(secs !== null && records ? { stopAfterSecs: secs } : {}),
    };
    if (busy) return;
    set_busy(true);
    try {
      const made = await sessions.create(input);
      set_error(null);
      onDone(made.id);
    } catch (e) {
      set_error(EngineError.from("create_session", e).message);
    } finally {
      set_busy(false);
    }
  };

  return (
    <form
      className="session-form"
      data-testid="session-form"
      aria-label={t("form.title")}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          sessions_ui.update({ creating: null });
          onDone(null);
        }
      }}
    >
      <h3>{t("form.title")}</h3>
      <label>
        {t("form.name")}
        <input ref={name_input} value={name} onChange={(e) => set_name(e.target.value)} data-testid="session-name" />
      </label>
      <fieldset>
        <legend>{t("form.take")}</legend>
        {(["new", "existingAndNew", "existing", "selection"] as const).map((k) => (
          <label key={k} className="choice">
            <input
              type="radio"
              name="take"
              checked={take === k}
              disabled={k === "selection" && picked.size === 0}
              onChange={() => set_take(k)}
              data-testid={`take-${k}`}
            />
            {k === "selection" ? t("form.take.selection", { count: picked.size }) : t(`form.take.${k}`)}
          </label>
        ))}
      </fieldset>
      {take !== "selection" && (
        <fieldset>
          <legend>{t("form.scope")}</legend>
          <select
            value={scope}
            onChange={(e) => set_scope(e.target.value as ScopeKind)}
            data-testid="session-scope"
            aria-label={t("form.scope")}
          >
            <option value="all">{t("form.scope.all")}</option>
            <option value="host">{t("form.scope.host")}</option>
            <option value="app">{t("form.scope.app")}</option>
            {f.query && <option value="query">{t("form.scope.query", { filter: f.text })}</option>}
          </select>
          {scope === "host" && (
            <label>
              {t("form.host")}
              <input
                value={host}
                onChange={(e) => set_host(e.target.value)}
                placeholder={t("form.hostHint")}
                data-testid="session-host"
              />
            </label>
          )}
          {scope === "app" && (
            <label>
              {t("form.app")}
              <input value={app} onChange={(e) => set_app(e.target.value)} data-testid="session-app" />
            </label>
          )}
        </fieldset>
      )}
      {records && (
        <label>
          {t("form.stopAfter")}
          <input
            inputMode="numeric"
            value={stop_after}
            onChange={(e) => set_stop_after(e.target.value)}
            placeholder={t("form.stopAfterHint")}
            data-testid="session-stop-after"
          />
        </label>
      )}
      <div className="form-foot">
        {error && (
          <p role="alert" className="status-error" data-testid="session-form-error">
            {error}
          </p>
        )}
        <div className="row-buttons">
          <button type="submit" className="primary" data-testid="session-create">
            {t("form.create")}
          </button>
          <button
            type="button"
            onClick={() => {
              sessions_ui.update({ creating: null });
              onDone(null);
            }}
          >
            {t("form.cancel")}
          </button>
        </div>
      </div>
    </form>
  );
}
