// Live frames are followed once per page, from the first look at a WebSocket exchange on.
import { connect_frames } from "../../stores/frames";

let connected: Promise<unknown> | null = null;

// Resolves once live frames are heard, so a load after it misses none.
export function ensure_frames_connected(): Promise<unknown> {
  connected ??= connect_frames().catch(() => (connected = null));
  return connected;
}
