// The tool windows of the breakpoints with their live editor, and scripts.
import { createElement, type ReactNode } from "react";
import { BreakpointsPanel } from "../live/BreakpointsPanel";
import { ScriptingPanel } from "../live/ScriptingPanel";
import type { ToolName } from "../route";

export const live_tools: Partial<Record<ToolName, () => ReactNode>> = {
  breakpoints: () => createElement(BreakpointsPanel),
  scripting: () => createElement(ScriptingPanel),
};
