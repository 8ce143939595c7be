// The tool windows of the rule tools (map local, block list, network conditioning) and their switches.
import type { ReactNode } from "react";
import type { ToolName } from "../route";

export const rules_tools: Partial<Record<ToolName, () => ReactNode>> = {};
