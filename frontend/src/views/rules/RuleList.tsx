// The list of a tool's rules: only its visible rows are in the DOM, so thousands of rules cost no
// more than a screenful. One row takes Tab; the arrows, PageUp/PageDown, Home and End move it,
// Enter opens its rule, Space switches it and Delete removes it after asking.
import { defaultRangeExtractor, useVirtualizer } from "@tanstack/react-virtual";
import { useLayoutEffect, useRef, useState } from "react";
import { scroll_row_into_view } from "../../components/scroll_row";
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
  const scroller = useRef<HTMLDivElement>(null);
  // The row that takes Tab and the arrows; moved by keys, a click or focus.
  const [active, set_active] = useState(0);
  const focus_active = useRef(false);
  const count = list.length;
  const row_height = summary ? kRowHeightWithSummary : kRowHeight;
  const at = Math.min(active, Math.max(0, count - 1));
  const virt = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize: () => row_height,
    getItemKey: (i) => list[i]?.id ?? i,
    overscan: 6,
    // The row with focus stays in the DOM while scrolled out of sight, so focus is never dropped.
    rangeExtractor: (range) => {
      const rows = defaultRangeExtractor(range);
      if (count > 0 && !rows.includes(at)) {
        rows.push(at);
        rows.sort((a, b) => a - b);
      }
      return rows;
    },
  });

  // A row reached by keys takes focus once it is rendered; the list has scrolled it into sight.
  useLayoutEffect(() => {
    if (!focus_active.current) return;
    focus_active.current = false;
    scroller.current?.querySelector<HTMLElement>(`[data-index="${at}"]`)?.focus({ preventScroll: true });
  }, [at]);

  const on_list_key = (e: React.KeyboardEvent, index: number) => {
    const move = (to: number) => {
      e.preventDefault();
      const next = Math.max(0, Math.min(to, count - 1));
      focus_active.current = next !== at;
      set_active(next);
      if (scroller.current) scroll_row_into_view(scroller.current, next, row_height);
    };
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight ?? 0) / row_height) - 1);
    if (e.key === "ArrowDown") move(index + 1);
    else if (e.key === "ArrowUp") move(index - 1);
    else if (e.key === "PageDown") move(index + page);
    else if (e.key === "PageUp") move(index - page);
    else if (e.key === "Home") move(0);
    else if (e.key === "End") move(count - 1);
    else if (e.key === "Enter") pick(list[index]!);
    else if (e.key === " ") {
      e.preventDefault();
      const r = list[index]!;
      void tool.update({ ...r, enabled: !r.enabled });
    } else if (e.key === "Delete") {
      const r = list[index]!;
      if (window.confirm(t("rules.removeConfirm", { name: r.name }))) void tool.remove(r.id);
    }
  };

  return (
    <div className="rule-list" role="listbox" aria-label={t("rules.list", { tool: tool_name })} ref={scroller} data-testid="rule-list">
      {count === 0 && <p className="muted rule-empty">{t("rules.none")}</p>}
      <div className="rule-rows" role="presentation" style={{ height: virt.getTotalSize() }}>
        {virt.getVirtualItems().map((v) => {
          const r = list[v.index]!;
          return (
            <div
              key={v.key}
              data-index={v.index}
              style={{ transform: `translateY(${v.start}px)`, height: row_height }}
              role="option"
              aria-selected={r.id === open}
              aria-setsize={count}
              aria-posinset={v.index + 1}
              tabIndex={v.index === at ? 0 : -1}
              data-testid="rule-row"
              data-rule-id={r.id}
              className={r.enabled ? "" : "rule-off"}
              onFocus={(e) => e.target === e.currentTarget && set_active(v.index)}
              onClick={() => pick(r)}
              onKeyDown={(e) => e.target === e.currentTarget && on_list_key(e, v.index)}
            >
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
              {r.priority !== null && r.priority !== undefined && <span className="rule-badge">{t("rules.priorityShort", { priority: r.priority })}</span>}
              <span className="rule-pattern">
                {r.method ? `${r.method} ` : ""}
                {r.urlPattern}
              </span>
              {summary && <span className="rule-summary muted">{summary(r, t)}</span>}
            </div>
          );
        })}
      </div>
    </div>
  );
}
