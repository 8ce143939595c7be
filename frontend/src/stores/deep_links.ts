// Links of the app's own scheme ("corvane://settings/network", "corvane://mcp/connect?client=…"):
// the shell queues them and says "deep-link:pending"; the main window takes them, also those that
// arrived before it loaded, and carries each out once.
import { invoke, listen } from "../client";

export type DeepLinkAction =
  | { type: "openSettings"; section: string | null }
  | { type: "connectMcpClient"; client: string; scope: string | null };

export async function connect_deep_links(carry_out: (a: DeepLinkAction) => void): Promise<() => void> {
  let taking = Promise.resolve();
  // One take at a time, so two quick events cannot hand out the same batch twice.
  const take = () =>
    (taking = taking.then(async () => {
      const list = (await invoke("take_pending_deep_links")) as DeepLinkAction[];
      for (const a of list) carry_out(a);
    }).catch(() => {}));
  const off = await listen("deep-link:pending", () => void take());
  await take();
  return off;
}
