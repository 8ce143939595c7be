// Which window this page is, from its query: the shell opens one page in many windows.
export const kToolNames = [
  "mapLocal",
  "breakpoints",
  "blockList",
  "networkConditioning",
  "scripting",
  "diff",
  "jsonTools",
] as const;

export type ToolName = (typeof kToolNames)[number];

export type Route =
  | { kind: "main" }
  | { kind: "settings"; section: string | null }
  | { kind: "tool"; tool: ToolName; windowId: string }
  | { kind: "unknownTool"; name: string };

export function parse_route(search: string): Route {
  const q = new URLSearchParams(search);
  const tool = q.get("tool");
  if (tool !== null) {
    const known = kToolNames.find((n) => n === tool);
    if (!known) return { kind: "unknownTool", name: tool };
    return { kind: "tool", tool: known, windowId: q.get("toolWindowId") ?? known };
  }
  if (q.get("settings") === "1") return { kind: "settings", section: q.get("section") };
  return { kind: "main" };
}

export interface WindowOptions {
  label: string;
  title: string;
  url: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
}

// What the tray asks for, so a window opened from this page matches one opened from the tray.
export function tool_window_options(tool: ToolName, title: string): WindowOptions {
  return {
    label: `tool-${tool}`,
    title,
    url: `/?tool=${tool}&toolWindowId=${tool}`,
    width: 1000,
    height: 800,
    minWidth: 600,
    minHeight: 400,
  };
}

export function settings_window_options(title: string): WindowOptions {
  return { label: "settings", title, url: "/?settings=1", width: 600, height: 500, minWidth: 600, minHeight: 500 };
}
