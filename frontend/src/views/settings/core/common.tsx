// What every settings page uses: connecting its stores while shown, and a line that reports
// what an action did, in words, beside the control the user acted on.
import { useEffect, useState } from "react";
import { EngineError } from "../../../client";

export function useConnected(...connects: (() => Promise<() => void>)[]): string | null {
  const [failure, set_failure] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    const offs: (() => void)[] = [];
    for (const c of connects)
      c().then(
        (off) => (gone ? off() : offs.push(off)),
        (e) => !gone && set_failure(EngineError.from("connect", e).message),
      );
    return () => {
      gone = true;
      offs.forEach((off) => off());
    };
    // Connected once per page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return failure;
}

export type Outcome = { ok: boolean; text: string } | null;

export function OutcomeLine({ outcome, testid }: { outcome: Outcome; testid?: string }) {
  if (!outcome) return null;
  return (
    <p
      className={outcome.ok ? "settings-ok" : "settings-error"}
      role={outcome.ok ? "status" : "alert"}
      data-testid={testid}
    >
      {outcome.text}
    </p>
  );
}

// Runs an action and says how it went: the success text, or the engine's words.
export function useAction(): [
  Outcome,
  (command: string, work: () => Promise<unknown>, done?: string) => Promise<boolean>,
] {
  const [outcome, set_outcome] = useState<Outcome>(null);
  const run = async (command: string, work: () => Promise<unknown>, done?: string) => {
    try {
      await work();
      set_outcome(done ? { ok: true, text: done } : null);
      return true;
    } catch (e) {
      set_outcome({ ok: false, text: EngineError.from(command, e).message });
      return false;
    }
  };
  return [outcome, run];
}
