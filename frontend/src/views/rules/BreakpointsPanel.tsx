// The breakpoints tool: its rules beside the live editor of what they paused, the same in the
// main window's rules area and in its own window.
import { BreakpointRules } from "./BreakpointRules";
import { LiveEditor } from "../live/LiveEditor";
import "./rules.css";
import "./live_tools.css";

export function BreakpointsPanel() {
  return (
    <div className="live-tool" data-testid="breakpoints-panel">
      <BreakpointRules />
      <LiveEditor inline />
    </div>
  );
}
