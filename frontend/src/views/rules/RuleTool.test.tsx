// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { BlockRule } from "../../client/generated";
import { set_shell_client } from "../../client/transport";
import { appearance } from "../../stores/appearance";
import { FakeEngine } from "../../test/fake_engine";
import { block_list } from "../../stores/rules";
import { RuleToolView, type FieldsProps } from "./RuleTool";

afterEach(() => {
  cleanup();
  set_shell_client(undefined);
});

const blank = (): BlockRule => ({
  id: "",
  name: "New rule",
  enabled: true,
  urlPattern: "*",
  method: null,
  priority: null,
  tags: {},
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
});

describe("a rule tool's form", () => {
  it("saves the edit a field's own key saves at once, before the form is drawn again", async () => {
    const engine = new FakeEngine({
      get_block_rules: () => [],
      add_block_rule: () => null,
      validate_rule_url_pattern: () => true,
    });
    set_shell_client(engine);
    // A field like the script editor: its edits and its save key reach the form outside React's
    // own events.
    const field: Partial<FieldsProps<BlockRule>> = {};
    const Fields = (props: FieldsProps<BlockRule>) => (Object.assign(field, props), null);
    render(
      <RuleToolView tool={block_list} title="tools.blockList" blank={blank} from_exchange={blank} Fields={Fields} />,
    );
    fireEvent.click(screen.getByTestId("rule-new"));
    await act(async () => {
      field.change!({ name: "Typed then saved" });
      field.save!();
    });
    expect(engine.called("add_block_rule").map((c) => (c.args.rule as BlockRule).name)).toEqual(["Typed then saved"]);
  });

  it("stays open with its notice when the add's answer comes before the list's event", async () => {
    const engine = new FakeEngine({
      get_block_rules: () => [],
      add_block_rule: () => null,
      validate_rule_url_pattern: () => true,
    });
    set_shell_client(engine);
    render(
      <RuleToolView
        tool={block_list}
        title="tools.blockList"
        blank={blank}
        from_exchange={blank}
        Fields={() => null}
      />,
    );
    fireEvent.click(screen.getByTestId("rule-new"));
    await act(async () => {
      fireEvent.click(screen.getByTestId("rule-save"));
    });
    await screen.findByTestId("rule-notice");
    const added = engine.called("add_block_rule")[0]!.args.rule as BlockRule;
    // The list's event, late: the form now shows the engine's record, and a removal still closes it.
    act(() => engine.emit("tools:block-rules-updated", [{ ...added, name: "As the engine keeps it" }]));
    expect((screen.getByTestId("field-name") as HTMLInputElement).value).toBe("As the engine keeps it");
    act(() => engine.emit("tools:block-rules-updated", []));
    expect(screen.queryByTestId("rule-form")).toBeNull();
  });

  it("says a pattern's fault in the language the user switches to while the form is open", async () => {
    const engine = new FakeEngine({ get_block_rules: () => [], validate_rule_url_pattern: () => true });
    set_shell_client(engine);
    appearance.update({ language: "en" });
    try {
      render(
        <RuleToolView
          tool={block_list}
          title="tools.blockList"
          blank={() => ({ ...blank(), urlPattern: "" })}
          from_exchange={blank}
          Fields={() => null}
        />,
      );
      fireEvent.click(screen.getByTestId("rule-new"));
      await screen.findByText("Required.");
      act(() => appearance.update({ language: "fr" }));
      await screen.findByText("Obligatoire.");
    } finally {
      appearance.update({ language: "en" });
    }
  });
});
