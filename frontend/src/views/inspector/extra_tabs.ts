// Tabs that other areas add to the exchange inspector: the frames of a WebSocket exchange, the
// replay editor. The inspector shows each tab whose `applies` holds for the selected exchange.
import type { ReactNode } from "react";
import type { TextKey } from "../../i18n";
import type { Row } from "../../stores/traffic";

export interface InspectorTab {
  id: string;
  label: TextKey;
  applies(row: Row): boolean;
  render(row: Row): ReactNode;
}

export const extra_tabs: InspectorTab[] = [];
