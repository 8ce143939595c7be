// The tool windows of the inspector's area ("jsonTools").
import "../inspector/inspector.css";
import { createElement, type ReactNode } from "react";
import { JsonToolsWindow } from "../inspector/JsonTools";
import type { ToolName } from "../route";

export const inspector_tools: Partial<Record<ToolName, () => ReactNode>> = {
  jsonTools: () => createElement(JsonToolsWindow),
};
