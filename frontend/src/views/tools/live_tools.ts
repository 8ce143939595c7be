// The tool windows of the breakpoints with their live editor, and scripts.
import type { ReactNode } from "react";
import type { ToolName } from "../route";

export const live_tools: Partial<Record<ToolName, () => ReactNode>> = {};
