// The tool windows of the breakpoints with their live editor, and scripts: the same views as the
// main window's rules area shows.
import { createElement, type ReactNode } from "react";
import { RuleToolWindow } from "../rules/RulesPanel";
import type { ToolName } from "../route";

export const live_tools: Partial<Record<ToolName, () => ReactNode>> = {
  breakpoints: () => createElement(RuleToolWindow, { kind: "breakpoints" }),
  scripting: () => createElement(RuleToolWindow, { kind: "scripting" }),
};
