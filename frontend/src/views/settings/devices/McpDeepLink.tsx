// In the main window: a "connect" link for an MCP client opens the settings at the MCP page, for
// that client. The window is the shell's; an open one is brought forward and told the page.
import { useState } from "react";
import { EngineError, invoke } from "../../../client";
import { useT } from "../../../i18n";
import { connect_deep_links, on_deep_link } from "../../../stores/deep_links";
import { settings_window_options } from "../../route";
import { Result, useConnect } from "./parts";
import { settings_url, tell_settings, type SettingsMessage } from "./settings_channel";

export async function open_settings_at(message: SettingsMessage, title: string): Promise<void> {
  const options = { ...settings_window_options(title), url: settings_url(message) };
  const opened = (await invoke("open_tool_window", { options })) as { created?: boolean } | null;
  await invoke("show_tool_window", { label: options.label });
  if (opened && opened.created === false) tell_settings(message);
}

export function McpDeepLink() {
  const { t } = useT();
  const [error, set_error] = useState<string | null>(null);
  useConnect(async () => {
    const off = on_deep_link("connectMcpClient", (a) => {
      if (a.type !== "connectMcpClient") return;
      open_settings_at({ section: "mcp", client: a.client, scope: a.scope }, t("settings.title")).then(
        () => set_error(null),
        (e) => set_error(EngineError.from("open_tool_window", e).message),
      );
    });
    const stop = await connect_deep_links();
    return () => {
      off();
      stop();
    };
  });
  return error ? <Result ok={false} text={error} /> : null;
}
