// The tool windows of the replay and comparison area ("diff").
import type { ReactNode } from "react";
import type { ToolName } from "../route";

export const replay_tools: Partial<Record<ToolName, () => ReactNode>> = {};
