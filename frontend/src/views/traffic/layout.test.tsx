// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Splitter } from "../../components/Splitter";
import { load_size, save_size } from "../../stores/layout";
import { kColumns, load_hidden, save_hidden, toggle_column } from "../../stores/columns";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe("kept sizes", () => {
  it.each([
    ["nothing kept", null, 460],
    ["a kept width", "520", 520],
    ["below the least", "20", 300],
    ["past the most", "99999", 900],
    ["not a number", "wide", 460],
    ["empty", "", 460],
  ])("reads %s as the size to use", (_what, kept, size) => {
    if (kept !== null) localStorage.setItem("corvane.layout.main.paneWidth", kept);
    expect(load_size("paneWidth", 460, 300, 900)).toBe(size);
  });

  it("keeps each window's apart and forgets one reset", () => {
    save_size("paneWidth", 512.4);
    expect(localStorage.getItem("corvane.layout.main.paneWidth")).toBe("512");
    save_size("paneWidth", null);
    expect(load_size("paneWidth", 460, 300, 900)).toBe(460);
  });
});

describe("the columns put away", () => {
  it("keep at least one column shown", () => {
    let hidden = new Set<(typeof kColumns)[number]["key"]>();
    for (const c of kColumns) hidden = toggle_column(hidden, c.key);
    expect(hidden.size).toBe(kColumns.length - 1);
    expect(toggle_column(hidden, "status").has("status")).toBe(false);
  });

  it.each([
    ["a kept list", '["client","size","nonsense"]', ["client", "size"]],
    ["every column, which would leave none", JSON.stringify(kColumns.map((c) => c.key)), []],
    ["not a list", '{"client":true}', []],
    ["unreadable text", "[client", []],
  ])("read %s", (_what, kept, hidden) => {
    localStorage.setItem("corvane.traffic.hiddenColumns", kept);
    expect([...load_hidden()].sort()).toEqual(hidden.sort());
  });

  it("round-trip through storage", () => {
    save_hidden(new Set(["time", "type"]));
    expect([...load_hidden()].sort()).toEqual(["time", "type"]);
  });
});

describe("the splitter", () => {
  const sized = (orientation: "vertical" | "horizontal") => {
    const calls: (number | "reset")[] = [];
    render(
      <Splitter
        orientation={orientation}
        size={400}
        min={300}
        max={800}
        label="Pane"
        onResize={(v) => calls.push(v)}
        onReset={() => calls.push("reset")}
      />,
    );
    return { bar: screen.getByRole("separator"), calls };
  };

  it.each([
    // The far region is right of a vertical bar and below a horizontal one.
    ["vertical", "ArrowLeft", false, 412],
    ["vertical", "ArrowRight", false, 388],
    ["vertical", "ArrowLeft", true, 460],
    ["horizontal", "ArrowUp", false, 412],
    ["horizontal", "ArrowDown", true, 340],
  ] as const)("a %s bar sizes the far region on %s (Shift %s)", (orientation, key, shiftKey, size) => {
    const { bar, calls } = sized(orientation);
    fireEvent.keyDown(bar, { key, shiftKey });
    expect(calls).toEqual([size]);
  });

  it("stays within its bounds when dragged, and resets on Home or a double click", () => {
    const { bar, calls } = sized("vertical");
    // jsdom has no PointerEvent; a mouse event of the pointer's type carries the same fields.
    const pointer = (target: EventTarget, type: string, clientX = 0) =>
      fireEvent(target as Element, new MouseEvent(type, { bubbles: true, button: 0, clientX }));
    pointer(bar, "pointerdown", 500);
    pointer(window, "pointermove", 100);
    pointer(window, "pointermove", 900);
    pointer(window, "pointerup");
    pointer(window, "pointermove", 450);
    fireEvent.keyDown(bar, { key: "Home" });
    fireEvent.doubleClick(bar);
    expect(calls).toEqual([800, 300, "reset", "reset"]);
  });
});
