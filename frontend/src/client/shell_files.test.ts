import { afterEach, describe, expect, it } from "vitest";
import { FakeEngine } from "../test/fake_engine";
import {
  ask_open_path,
  ask_save_path,
  read_file_base64,
  read_text_file,
  write_text_file,
} from "../views/workspaces/files";
import { EngineError } from "./errors";
import { set_shell_client } from "./transport";

afterEach(() => set_shell_client(undefined));

const shell = (answers: Record<string, (args: Record<string, unknown>) => unknown>) => {
  const engine = new FakeEngine(answers);
  set_shell_client(engine);
  return engine;
};

describe("the shell's dialogs", () => {
  it.each([
    ["a path", "/home/u/a.json", "/home/u/a.json"],
    ["the first of a list", ["/home/u/b.json", "/home/u/c.json"], "/home/u/b.json"],
    ["null when cancelled", null, null],
    ["an empty path as cancelled", "", null],
  ])("open answers %s", async (_, answer, path) => {
    const engine = shell({ "plugin:dialog|open": () => answer });
    expect(await ask_open_path({ title: "Import", filters: [] })).toBe(path);
    expect(engine.calls[0]!.args).toEqual({
      options: { title: "Import", filters: [], multiple: false, directory: false },
    });
  });

  it("save hands its options on and answers the path", async () => {
    const engine = shell({ "plugin:dialog|save": () => "/home/u/x.har" });
    const options = { title: "Export", defaultPath: "x.har", filters: [{ name: "HAR", extensions: ["har"] }] };
    expect(await ask_save_path(options)).toBe("/home/u/x.har");
    expect(engine.calls[0]!.args).toEqual({ options });
  });
});

describe("the shell's files", () => {
  it("reads text and bytes, and writes text", async () => {
    const engine = shell({
      "plugin:fs|read_text_file": () => "{}",
      "plugin:fs|read_file": () => [0, 255, 104, 105],
      "plugin:fs|write_text_file": () => null,
    });
    expect(await read_text_file("/home/u/a.json")).toBe("{}");
    expect(await read_file_base64("/home/u/a.bin")).toBe(btoa("\x00\xffhi"));
    await write_text_file("/home/u/b.json", "[]");
    expect(engine.called("plugin:fs|write_text_file")[0]!.args).toEqual({ path: "/home/u/b.json", contents: "[]" });
  });

  // A refusal and an answer of the wrong shape both fail under the command's name.
  it.each([
    ["a number for text", "plugin:fs|read_text_file", () => read_text_file("/home/u/a.json"), 42, null],
    ["a string for bytes", "plugin:fs|read_file", () => read_file_base64("/home/u/a.bin"), "AAEC", null],
    [
      "a refused read",
      "plugin:fs|read_text_file",
      () => read_text_file("/etc/passwd"),
      undefined,
      "path not allowed: /etc/passwd",
    ],
    [
      "a refused write",
      "plugin:fs|write_text_file",
      () => write_text_file("/etc/x", ""),
      undefined,
      "path not allowed: /etc/x",
    ],
  ])("%s fails with the command named", async (_, command, run, answer, refusal) => {
    shell({
      [command]: () => {
        if (refusal) throw refusal;
        return answer;
      },
    });
    const failure = await run().then(
      () => null,
      (e: unknown) => e,
    );
    expect(failure).toBeInstanceOf(EngineError);
    expect((failure as EngineError).command).toBe(command);
    if (refusal) expect((failure as EngineError).message).toBe(refusal);
  });
});
