// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { KeyList, OptionList, type ListActions } from "./KeyList";
import { list_target } from "./list_keys";

afterEach(cleanup);

// jsdom lays nothing out: each box is as tall as four of a list's rows, so a virtual list draws
// all five of the lists here and a screenful less one is three rows.
const kBox = 4 * 24;
const kept = (["offsetHeight", "clientHeight"] as const).map(
  (name) => [name, Object.getOwnPropertyDescriptor(HTMLElement.prototype, name)] as const,
);
beforeAll(() =>
  kept.forEach(([name]) => Object.defineProperty(HTMLElement.prototype, name, { configurable: true, get: () => kBox })),
);
afterAll(() =>
  kept.forEach(([name, d]) =>
    d
      ? Object.defineProperty(HTMLElement.prototype, name, d)
      : delete (HTMLElement.prototype as Partial<HTMLElement>)[name],
  ),
);

describe("where a key moves a list's active row", () => {
  it.each([
    // key, from, count, moves, to
    ["ArrowDown", 0, 5, {}, 1],
    ["ArrowUp", 0, 5, {}, 0],
    ["ArrowDown", 4, 5, {}, 4],
    ["Home", 3, 5, {}, 0],
    ["End", 1, 5, {}, 4],
    ["PageDown", 1, 5, { page: 3 }, 4],
    ["PageDown", 3, 5, { page: 3 }, 4],
    ["PageUp", 2, 5, { page: 3 }, 0],
    ["PageDown", 1, 5, {}, undefined],
    ["Enter", 1, 5, {}, undefined],
    ["ArrowDown", 0, 0, {}, undefined],
    ["End", null, 0, {}, undefined],
    // Nothing active: the first step down lands on the first row, the first step up on the last.
    ["ArrowDown", null, 5, {}, 0],
    ["ArrowUp", null, 5, {}, 4],
    ["PageDown", null, 5, { page: 3 }, 2],
    ["PageUp", null, 5, { page: 3 }, 2],
    ["Home", null, 5, {}, 0],
    // Stopping at the ends leaves the step past them to the page, and only that step.
    ["ArrowUp", 0, 5, { stopAtEnds: true }, undefined],
    ["ArrowDown", 4, 5, { stopAtEnds: true }, undefined],
    ["ArrowDown", 3, 5, { stopAtEnds: true }, 4],
    ["Home", 0, 5, { stopAtEnds: true }, 0],
  ] as const)("%s from %s of %i rows (%o) goes to %s", (key, from, count, moves, to) => {
    expect(list_target(key, from, count, moves)).toBe(to);
  });
});

const kItems = ["a", "b", "c", "d", "e"];

interface Shape {
  pick: (item: string) => void;
  selected: string | null;
  actions: ListActions<string>;
}

// The page's kinds of list, each over the same five items, its selection held as the page does.
const kShapes: Record<string, (s: Shape) => ReactNode> = {
  // The sidebar's: focus on the list, Enter or Space picks the active option.
  picks: (s) => (
    <KeyList
      items={kItems}
      label="l"
      itemKey={(x) => x}
      render={(x) => x}
      isSelected={(x) => x === s.selected}
      onPick={s.pick}
    />
  ),
  // The frames': the keys pick, with pages of two.
  follows: (s) => (
    <KeyList
      items={kItems}
      label="l"
      itemKey={(x) => x}
      render={(x) => x}
      follow
      page={2}
      isSelected={(x) => x === s.selected}
      onPick={s.pick}
    />
  ),
  // The rule list's: focus on the active option, pages of a screenful, Space and Delete of its own.
  options: (s) => (
    <KeyList
      items={kItems}
      label="l"
      itemKey={(x) => x}
      render={(x) => x}
      focus="option"
      page="screen"
      isSelected={(x) => x === s.selected}
      onPick={s.pick}
      actions={s.actions}
    />
  ),
  // The workspace lists': every option drawn, the keys pick and focus, the ends left to the page.
  short: (s) => (
    <OptionList
      items={kItems}
      label="l"
      itemKey={(x) => x}
      render={(x) => x}
      follow
      stopAtEnds
      isSelected={(x) => x === s.selected}
      onPick={s.pick}
    />
  ),
};

function Harness({ shape, start, log }: { shape: string; start: string | null; log: string[] }) {
  const [selected, set_selected] = useState(start);
  const pick = (x: string) => (log.push(`pick ${x}`), set_selected(x));
  const actions = { " ": (x: string) => log.push(`switch ${x}`), Delete: (x: string) => log.push(`remove ${x}`) };
  return <>{kShapes[shape]!({ pick, selected, actions })}</>;
}

// What a user has: the selected option, the active one (named by the list, or the one taking Tab)
// and what has focus.
function state() {
  const box = screen.getByRole("listbox");
  const text = (el: Element | null | undefined) => el?.textContent ?? null;
  const named = box.getAttribute("aria-activedescendant");
  return {
    selected: text(box.querySelector('[aria-selected="true"]')),
    active: named ? text(document.getElementById(named)) : text(box.querySelector('[tabindex="0"]')),
    focus: document.activeElement === box ? "list" : text(document.activeElement),
  };
}

describe("the page's lists, by key", () => {
  // From where it starts (the selected item, the focus taken as Tab would), each key and what the
  // user has after it: [selected, active, focus, whether the list took the key].
  it.each([
    [
      "picks",
      null,
      [
        ["ArrowDown", null, "b", "list", true],
        ["Enter", "b", "b", "list", true],
        ["End", "b", "e", "list", true],
        ["ArrowDown", "b", "e", "list", true],
        [" ", "e", "e", "list", true],
        ["Home", "e", "a", "list", true],
        ["PageDown", "e", "a", "list", false],
        ["Delete", "e", "a", "list", false],
      ],
      ["pick b", "pick e"],
    ],
    [
      "follows",
      null,
      [
        ["Enter", null, null, "list", false],
        ["ArrowDown", "a", "a", "list", true],
        ["PageDown", "c", "c", "list", true],
        ["PageDown", "e", "e", "list", true],
        ["ArrowUp", "d", "d", "list", true],
        ["Home", "a", "a", "list", true],
        [" ", "a", "a", "list", false],
      ],
      ["pick a", "pick c", "pick e", "pick d", "pick a"],
    ],
    // The rule list's active option starts at the first, apart from the selected one.
    [
      "options",
      "c",
      [
        ["ArrowDown", "c", "b", "b", true],
        ["End", "c", "e", "e", true],
        ["Enter", "e", "e", "e", true],
        ["PageUp", "e", "b", "b", true],
        [" ", "e", "b", "b", true],
        ["Delete", "e", "b", "b", true],
        ["Home", "e", "a", "a", true],
        ["ArrowUp", "e", "a", "a", true],
      ],
      ["pick e", "switch b", "remove b"],
    ],
    [
      "short",
      "b",
      [
        ["ArrowDown", "c", "c", "c", true],
        ["End", "e", "e", "e", true],
        ["ArrowDown", "e", "e", "e", false],
        ["Home", "a", "a", "a", true],
        ["ArrowUp", "a", "a", "a", false],
        ["Enter", "a", "a", "a", false],
        ["PageDown", "a", "a", "a", false],
      ],
      ["pick c", "pick e", "pick a"],
    ],
  ] as const)("%s", (shape, start, steps, picks) => {
    const log: string[] = [];
    render(<Harness shape={shape} start={start} log={log} />);
    const box = screen.getByRole("listbox");
    // Tab reaches the list itself, or its one option that takes Tab.
    const stop = box.tabIndex === 0 ? box : box.querySelector<HTMLElement>('[tabindex="0"]')!;
    expect(box.querySelectorAll('[tabindex="0"]').length + (box.tabIndex === 0 ? 1 : 0)).toBe(1);
    stop.focus();
    const got = steps.map(([key]) => {
      const taken = !fireEvent.keyDown(document.activeElement!, { key });
      return [key, ...Object.values(state()), taken];
    });
    expect(got).toEqual(steps);
    expect(log).toEqual(picks);
  });

  it("moves the active option to a click, which picks it", () => {
    const log: string[] = [];
    render(<Harness shape="picks" start={null} log={log} />);
    fireEvent.click(screen.getByText("d"));
    expect(state()).toMatchObject({ selected: "d", active: "d" });
    fireEvent.keyDown(screen.getByRole("listbox"), { key: "ArrowUp" });
    expect(state()).toMatchObject({ selected: "d", active: "c" });
    expect(log).toEqual(["pick d"]);
  });

  it("leaves a list of buttons to the buttons: each takes Tab, a click picks, the list takes no key", () => {
    let picked = "";
    render(
      <OptionList
        items={kItems}
        label="l"
        itemKey={(x) => x}
        render={(x) => x}
        buttons
        isSelected={(x) => x === "b"}
        onPick={(x) => (picked = x)}
      />,
    );
    const buttons = screen.getAllByRole("option");
    expect(buttons.map((b) => [b.tagName, b.tabIndex, b.getAttribute("aria-selected")])).toEqual(
      kItems.map((x) => ["BUTTON", 0, String(x === "b")]),
    );
    buttons[1]!.focus();
    expect(fireEvent.keyDown(buttons[1]!, { key: "ArrowDown" })).toBe(true);
    expect(document.activeElement).toBe(buttons[1]);
    fireEvent.click(buttons[3]!);
    expect(picked).toBe("d");
  });
});
