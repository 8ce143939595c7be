// The list of a tool's rules: only its visible rows are in the DOM, so thousands of rules cost no
// more than a screenful. One row takes Tab; the arrows, PageUp/PageDown, Home and End move it,
// Enter opens its rule, Space switches it and Delete removes it after asking.
import { KeyList } from "../../components/KeyList";
import { useT, type T } from "../../i18n";
import type { BaseRule, RuleTool as Tool } from "../../stores/rules";

// A row's height, fixed (as the stylesheet sets it) so that a jump to any row lands exactly.
const kRowHeight = 46;
const kRowHeightWithSummary = 62;

export interface RuleListProps<R extends BaseRule> {
  tool: Tool<R>;
  list: readonly R[];
  // The rule whose form is open.
  open: string | undefined;
  tool_name: string;
  summary?: ((rule: R, t: T) => string) | undefined;
  pick(rule: R): void;
}

export function RuleList<R extends BaseRule>({ tool, list, open, tool_name, summary, pick }: RuleListProps<R>) {
  const { t } = useT();
  const count = list.length;
  return (
    <KeyList
      items={list}
      label={t("rules.list", { tool: tool_name })}
      itemKey={(r) => r.id}
      testid="rule-list"
      className="rule-list"
      rowsClassName="rule-rows"
      rowHeight={summary ? kRowHeightWithSummary : kRowHeight}
      focus="option"
      page="screen"
      head={count === 0 && <p className="muted rule-empty">{t("rules.none")}</p>}
      isSelected={(r) => r.id === open}
      onPick={pick}
      actions={{
        " ": (r) => void tool.update({ ...r, enabled: !r.enabled }),
        Delete: (r) => {
          if (window.confirm(t("rules.removeConfirm", { name: r.name }))) void tool.remove(r.id);
        },
      }}
      optionProps={(r, { index }) => ({
        "data-index": index,
        "aria-setsize": count,
        "aria-posinset": index + 1,
        "data-testid": "rule-row",
        "data-rule-id": r.id,
        className: r.enabled ? "" : "rule-off",
      })}
      render={(r) => (
        <>
          <input
            type="checkbox"
            tabIndex={-1}
            data-testid="rule-enabled"
            checked={r.enabled}
            aria-label={t("rules.ruleEnabled", { name: r.name })}
            onClick={(e) => e.stopPropagation()}
            onChange={(e) => void tool.update({ ...r, enabled: e.target.checked })}
          />
          <span className="rule-name">{r.name}</span>
          {r.priority !== null && r.priority !== undefined && (
            <span className="rule-badge">{t("rules.priorityShort", { priority: r.priority })}</span>
          )}
          <span className="rule-pattern">
            {r.method ? `${r.method} ` : ""}
            {r.urlPattern}
          </span>
          {summary && <span className="rule-summary muted">{summary(r, t)}</span>}
        </>
      )}
    />
  );
}
