// The tool windows of the rule tools (map local, block list, network conditioning) and their switches.
import { createElement, type ReactNode } from "react";
import { RuleToolWindow } from "../rules/RulesPanel";
import type { ToolName } from "../route";

export const rules_tools: Partial<Record<ToolName, () => ReactNode>> = {
  mapLocal: () => createElement(RuleToolWindow, { kind: "mapLocal" }),
  blockList: () => createElement(RuleToolWindow, { kind: "blockList" }),
  networkConditioning: () => createElement(RuleToolWindow, { kind: "networkConditioning" }),
};
