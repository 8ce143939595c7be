// The page's list boxes, on one key handling: the arrows, Home and End (and PageUp/PageDown where
// a list has pages) move the active option; Enter and Space pick it, unless a list gives those
// keys, or Delete, an action of its own. Two shapes: KeyList, a list of any length of which only
// the visible options are in the DOM, and OptionList, a short list with every option in it.
//
// Two ways to hold the active option: by default it is the list's own and moves apart from the
// selection (Enter picks); with `follow` the keys pick what they reach, so the active option is the
// selected one and none is active while nothing is selected. Focus is on the list itself, naming
// its active option (`focus="list"`, KeyList's default), or on the active option, the one option
// that takes Tab (`focus="option"`).
import { defaultRangeExtractor, useVirtualizer } from "@tanstack/react-virtual";
import {
  useLayoutEffect,
  useRef,
  useState,
  type HTMLAttributes,
  type ReactNode,
  type RefObject,
  type UIEventHandler,
} from "react";
import { list_target, type ListMoves } from "./list_keys";
import { scroll_row_into_view } from "./scroll_row";

export type OptionAttributes = HTMLAttributes<HTMLElement> & { [data: `data-${string}`]: string | number | undefined };
export type ListActions<T> = Partial<Record<"Enter" | " " | "Delete", (item: T) => void>>;

interface ListProps<T> {
  items: readonly T[];
  label: string;
  itemKey: (item: T) => string | number;
  render: (item: T, index: number) => ReactNode;
  // A click, and Enter or Space on the active option (unless `follow`).
  onPick?: (item: T) => void;
  isSelected?: (item: T) => boolean;
  follow?: boolean;
  // Keys of the list's own on the active option, over Enter's and Space's picking.
  actions?: ListActions<T>;
  stopAtEnds?: boolean;
  // The list box's own class, test id, and what it shows before its options.
  className?: string;
  testid?: string;
  head?: ReactNode;
  // An option's class, test id and data; `active` is whether it is the active one.
  optionProps?: (item: T, at: { index: number; active: boolean }) => OptionAttributes;
}

// The active option, the keys that move it and the focus that goes with it, shared by both shapes.
// `scroll` brings a row reached by keys into sight (a virtual list's row may not be drawn yet);
// `moves` says how far a page goes.
function useListKeys<T>(p: ListProps<T>, moves: () => ListMoves, scroll?: (index: number) => void) {
  const { items, follow = false } = p;
  const count = items.length;
  const [own, set_own] = useState(0);
  const selected = follow ? items.findIndex((item) => p.isSelected?.(item) ?? false) : -1;
  const at: number | null = count === 0 ? null : follow ? (selected < 0 ? null : selected) : Math.min(own, count - 1);
  const nodes = useRef(new Map<number, HTMLElement>());
  // A row reached by keys that was not drawn yet takes focus once it is.
  const pending = useRef<number | null>(null);
  useLayoutEffect(() => {
    const node = pending.current === null ? undefined : nodes.current.get(pending.current);
    if (!node) return;
    pending.current = null;
    node.focus({ preventScroll: scroll !== undefined });
  });

  const actions: ListActions<T> = { ...(follow ? {} : { Enter: p.onPick, " ": p.onPick }), ...p.actions };
  // `from` is the option the key was pressed on; `focus_option` moves focus along with the keys.
  const on_key = (e: React.KeyboardEvent, from: number | null, focus_option: boolean) => {
    const to = list_target(e.key, from, count, { ...moves(), stopAtEnds: p.stopAtEnds });
    if (to !== undefined) {
      e.preventDefault();
      if (follow) p.onPick?.(items[to]!);
      else set_own(to);
      scroll?.(to);
      if (!focus_option) return;
      const node = nodes.current.get(to);
      if (node) node.focus({ preventScroll: scroll !== undefined });
      else pending.current = to;
      return;
    }
    const act = actions[e.key as keyof ListActions<T>];
    if (act && from !== null && items[from] !== undefined) {
      e.preventDefault();
      act(items[from]!);
    }
  };

  // What every option carries: its role and selection, focus and clicks, and its place in `nodes`.
  const option = (item: T, index: number, focus_option: boolean) => ({
    ref: (node: HTMLElement | null) => {
      if (!node) return;
      nodes.current.set(index, node);
      return () => void nodes.current.delete(index);
    },
    role: "option",
    "aria-selected": p.isSelected?.(item) ?? false,
    onClick: () => {
      if (!follow) set_own(index);
      p.onPick?.(item);
    },
    ...(focus_option && {
      tabIndex: index === at ? 0 : -1,
      onKeyDown: (e: React.KeyboardEvent) => e.target === e.currentTarget && on_key(e, index, true),
      ...(!follow && { onFocus: (e: React.FocusEvent) => e.target === e.currentTarget && set_own(index) }),
    }),
    ...(p.optionProps?.(item, { index, active: index === at }) ?? {
      className: `option ${index === at ? "active" : ""}`,
    }),
  });

  return { at, on_key, option };
}

export interface KeyListProps<T> extends ListProps<T> {
  rowHeight?: number;
  overscan?: number;
  focus?: "list" | "option";
  // PageUp/PageDown: a fixed number of rows, or a screenful less one.
  page?: number | "screen";
  // The id an option has while the list names it active (focus on the list).
  optionId?: (item: T, index: number) => string;
  // The scrolling box, for a list that follows what is added at its end.
  scrollRef?: RefObject<HTMLDivElement | null>;
  onScroll?: UIEventHandler<HTMLDivElement>;
  rowsClassName?: string;
}

export function KeyList<T>(p: KeyListProps<T>) {
  const { items, label, itemKey, render, rowHeight = 24, overscan = 6, focus = "list", page, testid } = p;
  const own_scroller = useRef<HTMLDivElement>(null);
  const scroller = p.scrollRef ?? own_scroller;
  const option_id = p.optionId ?? ((_: T, i: number) => `${testid ?? "list"}-opt-${i}`);
  const { at, on_key, option } = useListKeys(
    p,
    () => ({
      page: page === "screen" ? Math.max(1, Math.floor((scroller.current?.clientHeight ?? 0) / rowHeight) - 1) : page,
    }),
    (index) => scroller.current && scroll_row_into_view(scroller.current, index, rowHeight),
  );
  const virt = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    getItemKey: (i) => (items[i] === undefined ? i : itemKey(items[i])),
    overscan,
    // The option with focus stays in the DOM while scrolled out of sight, so focus is never dropped.
    rangeExtractor: (range) => {
      const rows = defaultRangeExtractor(range);
      if (focus === "option" && at !== null && !rows.includes(at)) {
        rows.push(at);
        rows.sort((a, b) => a - b);
      }
      return rows;
    },
  });
  const on_list = focus === "list";

  return (
    <div
      ref={scroller}
      className={p.className ?? "keylist"}
      role="listbox"
      aria-label={label}
      tabIndex={on_list ? 0 : undefined}
      aria-activedescendant={on_list && at !== null ? option_id(items[at]!, at) : undefined}
      onKeyDown={on_list ? (e) => on_key(e, at, false) : undefined}
      onScroll={p.onScroll}
      data-testid={testid}
    >
      {p.head}
      <div
        className={p.rowsClassName}
        role="presentation"
        style={{ height: virt.getTotalSize(), position: "relative" }}
      >
        {virt.getVirtualItems().map((v) => {
          const item = items[v.index]!;
          return (
            <div
              key={v.key}
              id={on_list ? option_id(item, v.index) : undefined}
              {...option(item, v.index, !on_list)}
              style={{ transform: `translateY(${v.start}px)`, height: rowHeight }}
            >
              {render(item, v.index)}
            </div>
          );
        })}
      </div>
    </div>
  );
}

export interface OptionListProps<T> extends ListProps<T> {
  // Each option a button of its own that takes Tab, with no keys of the list's; otherwise a list
  // whose active option takes Tab.
  buttons?: boolean;
}

export function OptionList<T>(p: OptionListProps<T>) {
  const { items, label, itemKey, render, buttons = false } = p;
  const { option } = useListKeys(p, () => ({}));
  const options = items.map((item, i) =>
    buttons ? (
      <button type="button" key={itemKey(item)} {...option(item, i, false)}>
        {render(item, i)}
      </button>
    ) : (
      <li key={itemKey(item)} {...option(item, i, true)}>
        {render(item, i)}
      </li>
    ),
  );
  const Box = buttons ? "div" : "ul";
  return (
    <Box role="listbox" aria-label={label} className={p.className} data-testid={p.testid}>
      {p.head}
      {options}
    </Box>
  );
}
