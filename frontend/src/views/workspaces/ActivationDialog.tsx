// Activating a scenario: the engine's preview first (what turns on, what turns off, rules that can
// never fire), then the activation itself and what its report warns about.
import { useEffect, useState } from "react";
import type { RuleKind, ScenarioActivationReport, ScenarioActivationSummary } from "../../client/generated";
import { useT, type T, type TextKey } from "../../i18n";
import { activate_scenario, preview_activation } from "../../stores/scenarios";
import { Dialog, Notice } from "./Dialog";

export const tool_name = (t: T, kind: RuleKind) => t(`tools.${kind}` as TextKey);

export function ActivationDialog({
  workspaceId,
  scenarioId,
  onClose,
}: {
  workspaceId: string;
  scenarioId: string;
  onClose(): void;
}) {
  const { t } = useT();
  const [preview, set_preview] = useState<ScenarioActivationSummary | null>(null);
  const [report, set_report] = useState<ScenarioActivationReport | null>(null);
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);

  useEffect(() => {
    let live = true;
    void preview_activation(workspaceId, scenarioId).then((out) => {
      if (!live) return;
      if (out.ok) set_preview(out.value);
      else set_error(out.error);
    });
    return () => {
      live = false;
    };
  }, [workspaceId, scenarioId]);

  const activate = async () => {
    if (busy) return;
    set_busy(true);
    const out = await activate_scenario(workspaceId, scenarioId);
    set_busy(false);
    if (!out.ok) return set_error(out.error);
    // Nothing to warn about: the switch in the toolbar shows the new scenario.
    if (out.value.warnings.length === 0 && out.value.unsatisfiedSslHosts.length === 0) onClose();
    else set_report(out.value);
  };

  const shadowed = preview?.shadowedRules ?? [];
  const title = preview ? t("sc.activateTitle", { name: preview.scenarioName }) : t("sc.activateLoading");

  return (
    <Dialog title={title} onClose={onClose} testid="sc-activation" className="ws-activation">
      {!preview && !error && <p className="muted">{t("sc.previewing")}</p>}
      <Notice kind="error" text={error} testid="sc-activation-error" />
      {preview && !report && (
        <div className="sc-preview ws-stack" data-testid="sc-preview">
          <ul className="sc-preview-counts">
            <li data-testid="sc-preview-on">{t("sc.turnsOn", { count: preview.enabledRuleCount })}</li>
            <li data-testid="sc-preview-off">{t("sc.turnsOff", { count: preview.disabledRuleCount })}</li>
            {preview.enabledTools.length > 0 && (
              <li data-testid="sc-preview-tools-on">
                {t("sc.toolsOn", { tools: preview.enabledTools.map((k) => tool_name(t, k)).join(", ") })}
              </li>
            )}
            {preview.disabledTools.length > 0 && (
              <li data-testid="sc-preview-tools-off">
                {t("sc.toolsOff", { tools: preview.disabledTools.map((k) => tool_name(t, k)).join(", ") })}
              </li>
            )}
            {preview.passthrough && (
              <li>
                {t("sc.passthroughIs", { mode: t(`sc.mode.${preview.passthrough.mode}` as TextKey) })}
                {preview.passthrough.allowHosts?.length ? ` — ${preview.passthrough.allowHosts.join(", ")}` : ""}
              </li>
            )}
          </ul>
          {shadowed.length > 0 && (
            <section data-testid="sc-preview-shadowed">
              <h3>{t("sc.shadowed", { count: shadowed.length })}</h3>
              <ul>
                {shadowed.map((s) => (
                  <li key={`${s.tool}:${s.ruleId}`}>
                    {t("sc.shadowedLine", {
                      tool: tool_name(t, s.tool),
                      name: s.ruleName,
                      pattern: s.urlPattern,
                      by: s.shadowedByRuleName,
                      byPattern: s.shadowedByUrlPattern,
                    })}
                    <span className="muted"> — {reason_text(t, s.reason)}</span>
                  </li>
                ))}
              </ul>
            </section>
          )}
          <Lines title={t("sc.sslMissing")} lines={preview.unsatisfiedSslHosts} testid="sc-preview-ssl" />
          <Lines title={t("sc.warnings")} lines={preview.warnings} testid="sc-preview-warnings" />
          <div className="ws-actions">
            <button
              type="button"
              className="primary"
              data-testid="sc-activate"
              disabled={busy}
              onClick={() => void activate()}
            >
              {t("sc.activate")}
            </button>
            <button type="button" onClick={onClose}>
              {t("ws.cancel")}
            </button>
          </div>
        </div>
      )}
      {report && (
        <div className="ws-stack" data-testid="sc-report">
          <p role="status">{t("sc.activated", { name: report.scenarioName })}</p>
          <Lines title={t("sc.sslMissing")} lines={report.unsatisfiedSslHosts} testid="sc-report-ssl" />
          <Lines title={t("sc.warnings")} lines={report.warnings} testid="sc-report-warnings" />
          <div className="ws-actions">
            <button type="button" className="primary" onClick={onClose} data-testid="sc-report-close">
              {t("ws.done")}
            </button>
          </div>
        </div>
      )}
    </Dialog>
  );
}

// The engine's reason in words; a reason this page does not know shows as the engine wrote it.
function reason_text(t: T, reason: string): string {
  const text = t(`sc.reason.${reason}` as TextKey) as string | undefined;
  return text ?? reason;
}

export function Lines({ title, lines, testid }: { title: string; lines: readonly string[]; testid?: string }) {
  if (lines.length === 0) return null;
  return (
    <section data-testid={testid}>
      <h3>{title}</h3>
      <ul>
        {lines.map((l, i) => (
          <li key={i}>{l}</li>
        ))}
      </ul>
    </section>
  );
}
