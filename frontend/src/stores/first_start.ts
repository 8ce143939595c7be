// The first steps that make the proxy useful: trust the root CA, and point the system at the
// proxy. Whether the CA is trusted is the engine's answer; that a step was done here, or that the
// user put the steps away, the page remembers itself (the engine keeps no record of either).
import { EngineError, invoke } from "../client";
import { Store } from "./store";

export type Step = "ca" | "proxy";

export interface FirstStartState {
  known: boolean;
  // Whether a step was left when the window opened.
  needed: boolean;
  trusted: boolean;
  done: Record<Step, boolean>;
  dismissed: boolean;
  busy: Step | null;
  error: { step: Step; text: string } | null;
}

const kKey = "corvane.firstStart";

interface Remembered {
  ca?: boolean;
  proxy?: boolean;
  dismissed?: boolean;
}

function recall(): Remembered {
  try {
    return JSON.parse(localStorage.getItem(kKey) ?? "{}") as Remembered;
  } catch {
    return {};
  }
}

function remember(patch: Remembered): void {
  try {
    localStorage.setItem(kKey, JSON.stringify({ ...recall(), ...patch }));
  } catch {
    // A page without storage asks again next time; nothing is lost.
  }
}

export const first_start = new Store<FirstStartState>({
  known: false,
  needed: false,
  trusted: false,
  done: { ca: false, proxy: false },
  dismissed: false,
  busy: null,
  error: null,
});

// Shown when a step was left at load, until put away; a step done here stays shown as done.
export function shows_steps(s: FirstStartState): boolean {
  return s.known && !s.dismissed && s.needed;
}

export const step_done = (s: FirstStartState, which: Step): boolean => s.done[which] || (which === "ca" && s.trusted);

export async function load_first_start(): Promise<void> {
  const r = recall();
  // Trusted by the system, or by a browser store (where Linux keeps it); unknown counts as not.
  const [system, browsers] = await Promise.allSettled([
    invoke("get_ca_trust_status"),
    invoke("get_browser_trust_status"),
  ]);
  const trusted =
    (system.status === "fulfilled" && system.value === "trusted") ||
    (browsers.status === "fulfilled" && (browsers.value?.stores ?? []).some((b) => b.trusted === true));
  const done = { ca: r.ca === true, proxy: r.proxy === true };
  first_start.update({
    known: true,
    needed: !(done.ca || trusted) || !done.proxy,
    trusted,
    done,
    dismissed: r.dismissed === true,
  });
}

async function step(which: Step, run: () => Promise<unknown>, command: string): Promise<boolean> {
  if (first_start.get().busy) return false;
  first_start.update({ busy: which, error: null });
  try {
    await run();
    remember({ [which]: true });
    first_start.update({ busy: null, done: { ...first_start.get().done, [which]: true } });
    return true;
  } catch (e) {
    first_start.update({ busy: null, error: { step: which, text: EngineError.from(command, e).message } });
    return false;
  }
}

// On Linux the engine trusts the CA in the browsers' stores; a store it could not fill is in its
// report, and none filled is a refusal in its own words.
export const trust_ca = () => step("ca", () => invoke("install_ca_certificate"), "install_ca_certificate");

export const use_system_proxy = (port: number) =>
  step("proxy", () => invoke("configure_system_proxy", { host: "127.0.0.1", port }), "configure_system_proxy");

export function dismiss_first_start(): void {
  remember({ dismissed: true });
  first_start.update({ dismissed: true });
}
