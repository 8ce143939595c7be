import { afterEach, describe, expect, it } from "vitest";
import { set_shell_client } from "../client/transport";
import { connect_deep_links, on_deep_link, reset_deep_links, type DeepLinkAction } from "./deep_links";
import { FakeEngine } from "../test/fake_engine";
import {
  accelerator_from_key,
  accelerator_label,
  network_error_field,
  parse_host_list,
  shortcut_error_text,
} from "./settings";

afterEach(() => set_shell_client(undefined));

const key = (code: string, mods: string = "") => ({
  code,
  shiftKey: mods.includes("s"),
  ctrlKey: mods.includes("c"),
  altKey: mods.includes("a"),
  metaKey: mods.includes("m"),
});

describe("the marker shortcut from a key press", () => {
  it.each([
    [key("KeyM", "sam"), "shift+alt+super+KeyM"],
    [key("KeyK", "ca"), "control+alt+KeyK"],
    [key("F5", "sc"), "shift+control+F5"],
    [key("Digit1", "cm"), "control+super+Digit1"],
    [key("ShiftLeft", "s"), null],
    [key("AltRight", "a"), null],
    [key("MetaLeft", "m"), null],
    [key("", "c"), null],
  ])("%o gives %s", (e, want) => expect(accelerator_from_key(e)).toBe(want));

  it("reads back as a person writes it", () => {
    expect(accelerator_label("shift+alt+super+KeyM")).toBe("Shift+Alt+Super+M");
    expect(accelerator_label("control+alt+Digit7")).toBe("Ctrl+Alt+7");
  });

  it("says the shell's refusals in its words", () => {
    expect(shortcut_error_text({ type: "tooFewModifiers" })).toBe("A global shortcut needs at least 2 modifier keys");
    expect(shortcut_error_text({ type: "invalid", message: "MediaStop is a media key" })).toBe(
      "Invalid shortcut: MediaStop is a media key",
    );
    expect(shortcut_error_text("plain words")).toBe("plain words");
  });
});

describe("network settings refusals", () => {
  it.each([
    ["parent proxy host must not be empty", "host"],
    ["parent proxy port must be between 1 and 65535", "port"],
    ["parent proxy username must not be empty", "username"],
    ["parent proxy password must not be empty", "password"],
    ["parent proxy username and password must either both be set or both be omitted", "password"],
    ["no_proxy hosts must not contain empty entries", "noProxyHosts"],
    ["invalid args `config` for command `set_network_config`: bad", "form"],
  ])("%s is shown at %s", (message, field) => expect(network_error_field(message)).toBe(field));

  it("sends the typed host list so the engine judges blank entries", () => {
    expect(parse_host_list("")).toEqual([]);
    expect(parse_host_list("a.test\nb.test\n")).toEqual(["a.test", "b.test"]);
    expect(parse_host_list("a.test,  \nb.test")).toEqual(["a.test", "  ", "b.test"]);
  });
});

describe("links of the app's scheme", () => {
  it("carries out the links waiting at load and each announced batch once", async () => {
    const queue: DeepLinkAction[][] = [
      [{ type: "openSettings", section: "network" }],
      [],
      [{ type: "connectMcpClient", client: "cursor", scope: null }],
    ];
    const engine = new FakeEngine({ take_pending_deep_links: () => queue.shift() ?? [] });
    set_shell_client(engine);
    reset_deep_links();
    const done: DeepLinkAction[] = [];
    on_deep_link("openSettings", (a) => done.push(a));
    on_deep_link("connectMcpClient", (a) => done.push(a));
    const off = await connect_deep_links();
    expect(done).toEqual([{ type: "openSettings", section: "network" }]);
    engine.emit("deep-link:pending", null);
    engine.emit("deep-link:pending", null);
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(done).toEqual([
      { type: "openSettings", section: "network" },
      { type: "connectMcpClient", client: "cursor", scope: null },
    ]);
    expect(engine.called("take_pending_deep_links").length).toBe(3);
    off();
  });
});
