// The updater as the page sees it: the shell's snapshot, from "update:changed" and the commands'
// answers. The shell announces changes to the main window only, so while a download or install
// runs, other windows ask for the state once a second.
import { EngineError, invoke, listen } from "../client";
import type { ReleaseInfo, UpdatePhase, UpdateSnapshot } from "../client/generated";
import { Store } from "./store";

export type { ReleaseInfo, UpdatePhase, UpdateSnapshot };

export interface UpdatesState {
  snapshot: UpdateSnapshot | null;
  // The last refusal in the shell's words ("The updater is not running", "No update is available").
  error: string | null;
  checking: boolean;
  // A check answered with nothing new: the page says the version is the newest.
  checked: boolean;
}

export const updates = new Store<UpdatesState>({ snapshot: null, error: null, checking: false, checked: false });

const kPollMs = 1000;
let poll: ReturnType<typeof setInterval> | null = null;

export const job_running = (p: UpdatePhase | undefined) =>
  p?.status === "downloading" || p?.status === "retrying" || p?.status === "installing";

// A snapshot older than the one held is dropped: events and answers can cross.
export function take_update(s: UpdateSnapshot): void {
  const old = updates.get().snapshot;
  if (old && s.revision < old.revision) return;
  updates.update({ snapshot: s, error: null });
  follow(s.phase);
}

function follow(phase: UpdatePhase): void {
  if (job_running(phase) && !poll) {
    poll = setInterval(() => {
      invoke("get_update_state").then(take_update, () => {});
    }, kPollMs);
  } else if (!job_running(phase) && poll) {
    clearInterval(poll);
    poll = null;
  }
}

async function run(
  command: "get_update_state" | "check_for_update" | "start_update" | "cancel_update",
): Promise<boolean> {
  try {
    take_update(await invoke(command));
    return true;
  } catch (e) {
    updates.update({ error: EngineError.from(command, e).message });
    return false;
  }
}

export async function connect_updates(): Promise<() => void> {
  const off = await listen("update:changed", take_update);
  await run("get_update_state");
  return () => {
    off();
    if (poll) clearInterval(poll);
    poll = null;
  };
}

export async function check_for_update(): Promise<void> {
  updates.update({ checking: true, checked: false });
  const ok = await run("check_for_update");
  updates.update({ checking: false, checked: ok });
}

export const start_update = () => run("start_update");
export const cancel_update = () => run("cancel_update");

export async function retry_update_now(): Promise<void> {
  try {
    await invoke("retry_update_now");
  } catch (e) {
    updates.update({ error: EngineError.from("retry_update_now", e).message });
    return;
  }
  await run("get_update_state");
}

// The program quits or restarts into the update; an answer only comes back if it could not.
export async function restart_to_update(): Promise<void> {
  try {
    await invoke("restart_to_update");
  } catch (e) {
    updates.update({ error: EngineError.from("restart_to_update", e).message });
  }
}
