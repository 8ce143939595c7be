import { useT, type TextKey } from "../../i18n";
import type { ToolName } from "../route";
import { inspector_tools } from "./inspector_tools";
import { live_tools } from "./live_tools";
import { replay_tools } from "./replay_tools";
import { rules_tools } from "./rules_tools";

const kBuilt = { ...inspector_tools, ...replay_tools, ...rules_tools, ...live_tools };

export function ToolWindow({ tool }: { tool: ToolName }) {
  const { t } = useT();
  const built = kBuilt[tool];
  if (built) return <>{built()}</>;
  return (
    <main className="empty-window" data-testid="tool-window" data-tool={tool}>
      <h1>{t(`tools.${tool}` as TextKey)}</h1>
      <p className="muted">{t("tool.empty")}</p>
    </main>
  );
}

export function UnknownTool({ name }: { name: string }) {
  const { t } = useT();
  return (
    <main className="empty-window" data-testid="tool-window" role="alert">
      <p>{t("tool.unknown", { name })}</p>
    </main>
  );
}
