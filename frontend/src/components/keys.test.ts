import { describe, expect, it } from "vitest";
import { key_matches } from "./keys";

const press = (key: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean } = {}) => ({
  key,
  ctrlKey: !!mods.ctrl,
  metaKey: !!mods.meta,
  shiftKey: !!mods.shift,
  altKey: !!mods.alt,
});

describe("an accelerator", () => {
  it.each([
    ["Control+Shift+K", press("K", { ctrl: true, shift: true }), true],
    ["Control+Shift+K", press("k", { meta: true, shift: true }), true],
    ["Control+Shift+K", press("k", { ctrl: true }), false],
    ["Control+Shift+K", press("k", { ctrl: true, shift: true, alt: true }), false],
    ["Control+S", press("s", { ctrl: true, shift: true }), false],
    ["Control+M", press("m", { ctrl: true }), true],
    ["/", press("/"), true],
    ["/", press("/", { ctrl: true }), false],
    // A key typed with Shift on most layouts.
    ["?", press("?", { shift: true }), true],
    ["F1", press("F1"), true],
    ["F1", press("F1", { shift: true }), false],
    ["Delete", press("Delete"), true],
  ] as const)("%s matches %o: %s", (accelerator, e, matches) => {
    expect(key_matches(e, accelerator)).toBe(matches);
  });
});
