// Tabs that other areas add to the exchange inspector: the frames of a WebSocket exchange, the
// replay editor. The inspector shows each tab whose `applies` holds for the selected exchange.
import { createElement, type ReactNode } from "react";
import type { TextKey } from "../../i18n";
import type { Row } from "../../stores/traffic";
import { FramesTab, is_websocket } from "../replay/FramesTab";
import { ReplayTab } from "../replay/ReplayTab";

export interface InspectorTab {
  id: string;
  label: TextKey;
  applies(row: Row): boolean;
  render(row: Row): ReactNode;
}

export const extra_tabs: InspectorTab[] = [
  {
    id: "frames",
    label: "frames.tab",
    applies: is_websocket,
    render: (row) => createElement(FramesTab, { row, key: row.id }),
  },
  {
    id: "replay",
    label: "replay.tab",
    // A CONNECT tunnel has no request of its own to send again.
    applies: (row) => row.method !== "CONNECT",
    render: (row) => createElement(ReplayTab, { row, key: row.id }),
  },
];
