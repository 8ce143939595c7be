// Saving a response body: the engine writes it into the Downloads folder under a fresh name and
// answers the path, which the pane shows; a refusal is shown in the engine's words.
import { invoke, EngineError } from "../client";
import { translate } from "../i18n";
import { appearance } from "./appearance";
import { Store } from "./store";

export const save_state = new Store<{ id: string | null; message: string | null; failed: boolean }>({
  id: null,
  message: null,
  failed: false,
});

export async function save_body(id: string, call: typeof invoke = invoke): Promise<void> {
  save_state.set({ id, message: null, failed: false });
  try {
    const path = await call("save_response_body", { requestId: id });
    save_state.set({ id, message: translate(appearance.get().language, "body.savedTo", { path }), failed: false });
  } catch (e) {
    save_state.set({ id, message: EngineError.from("save_response_body", e).message, failed: true });
  }
}
