// A list box of any length: only the visible options are in the DOM; arrows move the active
// option, Enter or a click picks it.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useRef, useState, type ReactNode } from "react";
import { scroll_row_into_view } from "./scroll_row";

export interface KeyListProps<T> {
  items: readonly T[];
  label: string;
  itemKey: (item: T) => string;
  render: (item: T) => ReactNode;
  onPick: (item: T) => void;
  isSelected?: (item: T) => boolean;
  rowHeight?: number;
  testid?: string;
}

export function KeyList<T>({ items, label, itemKey, render, onPick, isSelected, rowHeight = 24, testid }: KeyListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const [active, set_active] = useState(0);
  const virt = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan: 6,
  });
  const at = Math.min(active, items.length - 1);
  const dom_id = (i: number) => `${testid ?? "list"}-opt-${i}`;

  const on_key = (e: React.KeyboardEvent) => {
    const moves: Record<string, number> = { ArrowDown: 1, ArrowUp: -1, Home: -items.length, End: items.length };
    const d = moves[e.key];
    if (d !== undefined) {
      e.preventDefault();
      const next = Math.max(0, Math.min(items.length - 1, at + d));
      set_active(next);
      if (scroller.current) scroll_row_into_view(scroller.current, next, rowHeight);
      return;
    }
    if ((e.key === "Enter" || e.key === " ") && items[at] !== undefined) {
      e.preventDefault();
      onPick(items[at]!);
    }
  };

  return (
    <div
      ref={scroller}
      className="keylist"
      role="listbox"
      aria-label={label}
      tabIndex={0}
      aria-activedescendant={items.length ? dom_id(at) : undefined}
      onKeyDown={on_key}
      data-testid={testid}
    >
      <div style={{ height: virt.getTotalSize(), position: "relative" }}>
        {virt.getVirtualItems().map((v) => {
          const item = items[v.index]!;
          return (
            <div
              key={itemKey(item)}
              id={dom_id(v.index)}
              role="option"
              aria-selected={isSelected?.(item) ?? false}
              className={`option ${v.index === at ? "active" : ""}`}
              style={{ transform: `translateY(${v.start}px)`, height: rowHeight }}
              onClick={() => {
                set_active(v.index);
                onPick(item);
              }}
            >
              {render(item)}
            </div>
          );
        })}
      </div>
    </div>
  );
}
