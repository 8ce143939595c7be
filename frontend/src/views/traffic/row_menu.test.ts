import { describe, expect, it } from "vitest";
import type { Row } from "../../stores/traffic";
import { row_menu_items, urls_to_copy, type RowMenuItem } from "./row_menu";

const row = (id: string, over: Partial<Row> = {}): Row =>
  ({ id, method: "GET", url: `http://h/${id}`, ...over }) as Row;

// The actions that can act, by name.
const live = (r: Row, selected: string[]) =>
  (row_menu_items(r, new Set(selected)).filter((x) => x !== "separator") as RowMenuItem[])
    .filter((x) => !x.disabled)
    .map((x) => x.action);

describe("row menu", () => {
  it.each([
    [
      "one GET",
      row("1"),
      ["1"],
      ["open", "replay", "compare", "save", "marker", "remove", "mapLocal", "blockList", "copyUrl"],
    ],
    [
      "a CONNECT tunnel has nothing to replay",
      row("1", { method: "CONNECT" }),
      ["1"],
      ["open", "compare", "save", "marker", "remove", "mapLocal", "blockList", "copyUrl"],
    ],
    ["several selected: only what takes many", row("1"), ["1", "2", "3"], ["compare", "marker", "remove", "copyUrl"]],
  ])("%s", (_, r, selected, want) => {
    expect(live(r, selected)).toEqual(want);
  });

  it("counts the selection in its words and lists the row's markers to remove", () => {
    const items = row_menu_items(row("1"), new Set(["1", "2"]), [
      { id: "m7", number: 7, afterRequestId: "1", createdAt: "" },
    ]);
    const by = (a: string) => items.find((x): x is RowMenuItem => x !== "separator" && x.action === a)!;
    expect(by("remove").params).toEqual({ count: 2 });
    expect(by("compare").params).toEqual({ count: 2 });
    expect(by("removeMarker")).toMatchObject({ marker: "m7", params: { number: 7 }, disabled: false });
  });

  it("copies the row's URL, or the selected URLs in the list's order", () => {
    const order = ["3", "1", "2"];
    const view = { length: 3, id_at: (i: number) => order[i]!, index_of: (id: string) => order.indexOf(id) };
    const url = (id: string) => `http://h/${id}`;
    expect(urls_to_copy(row("1"), new Set(["1"]), view, url)).toBe("http://h/1");
    expect(urls_to_copy(row("1"), new Set(["1", "2", "3"]), view, url)).toBe("http://h/3\nhttp://h/1\nhttp://h/2");
  });
});
