// The tool windows of the replay and comparison area ("diff").
import { createElement, type ReactNode } from "react";
import { DiffView } from "../diff/DiffView";
import type { ToolName } from "../route";

export const replay_tools: Partial<Record<ToolName, () => ReactNode>> = {
  diff: () => createElement(DiffView),
};
