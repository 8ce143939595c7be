// An engine event the test host cannot be made to send (a health alert needs the listener to die
// without a stop; a deep link needs the operating system), delivered to the page as the host's
// event stream delivers it. Call before the page loads; then `emit(page, event, payload)`.
import type { Page } from "playwright-core";

// `goto` loads that address instead of reloading the page.
export async function allow_injected_events(page: Page, goto?: string): Promise<void> {
  await page.addInitScript(() => {
    const Real = window.EventSource;
    const open: EventSource[] = [];
    class Recorded extends Real {
      constructor(url: string | URL, init?: EventSourceInit) {
        super(url, init);
        open.push(this);
      }
    }
    window.EventSource = Recorded as typeof EventSource;
    (window as unknown as { __inject: (e: string, p: unknown) => void }).__inject = (event, payload) => {
      const data = JSON.stringify({ event, payload });
      for (const s of open) s.onmessage?.(new MessageEvent("message", { data }));
    };
  });
  if (goto) await page.goto(goto);
  else await page.reload();
}

export function emit(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(
    ([e, p]) => (window as unknown as { __inject: (e: string, p: unknown) => void }).__inject(e as string, p),
    [event, payload] as const,
  );
}
