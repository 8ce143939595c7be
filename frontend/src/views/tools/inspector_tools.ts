// The tool windows of the inspector's area ("jsonTools").
import type { ReactNode } from "react";
import type { ToolName } from "../route";

export const inspector_tools: Partial<Record<ToolName, () => ReactNode>> = {};
