// The live list under a heavy stream of exchanges: the page's DOM stays the size of what it
// shows. The rows that follow new traffic reuse their elements, so neither the nodes in the
// document nor those made and dropped (what the browser counts until it collects them) grow with
// the number of exchanges.
import { expect, it } from "vitest";
import { allow_injected_events } from "../engine_events";
import { poll, running_proxy_port, start_app } from "../harness";
import { summary } from "../../src/test/fake_engine";

const kExchanges = 4_000;

it("keeps the DOM bounded while a thousand exchanges a second arrive", async () => {
  const app = await start_app();
  try {
    await allow_injected_events(app.page);
    await running_proxy_port(app.page);
    const cdp = await app.context.newCDPSession(app.page);
    await cdp.send("Performance.enable");
    const nodes = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "Nodes")!.value;

    // Every row element the list ever makes, counted once.
    await app.page.evaluate(() => {
      const seen = new WeakSet<Node>();
      const w = window as unknown as { __rows_made: number };
      w.__rows_made = 0;
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes)
            if (n instanceof HTMLElement && n.dataset.testid === "traffic-row" && !seen.has(n)) {
              seen.add(n);
              w.__rows_made++;
            }
      }).observe(document.body, { childList: true, subtree: true });
    });
    const rows = Array.from({ length: kExchanges }, (_, i) => summary(i + 1));
    const answers = rows.map((r) => ({
      requestId: r.id,
      status: 200,
      headers: [["content-type", "text/plain"]],
      timestamp: r.timestamp,
      bodySize: 10,
    }));
    // Ten exchanges (request and response) every 10 ms, as the host's event stream delivers them.
    const streamed = app.page.evaluate(
      ([rows, answers]) =>
        new Promise<void>((done) => {
          const inject = (window as unknown as { __inject: (e: string, p: unknown) => void }).__inject;
          let i = 0;
          const tick = setInterval(() => {
            for (let k = 0; k < 10 && i < rows.length; k++, i++) {
              inject("proxy:request", rows[i]);
              inject("proxy:response", answers[i]);
            }
            if (i >= rows.length) {
              clearInterval(tick);
              done();
            }
          }, 10);
        }),
      [rows, answers] as const,
    );
    let most = 0;
    let finished = false;
    void streamed.then(() => (finished = true));
    while (!finished) {
      most = Math.max(most, await nodes());
      await new Promise((r) => setTimeout(r, 100));
    }
    await poll(() => app.page.getByTestId("exchange-count").textContent()).toBe("4,000 exchanges");
    const shown = await app.page.getByTestId("traffic-row").count();
    expect(shown).toBeLessThan(80);
    // Before, each exchange scrolling in made a row of its own: thousands, and tens of thousands
    // of nodes waiting to be collected.
    expect(
      await app.page.evaluate(() => (window as unknown as { __rows_made: number }).__rows_made),
    ).toBeLessThanOrEqual(2 * shown);
    expect(most, app.log()).toBeLessThan(4_000);
  } finally {
    await app.close();
  }
}, 120_000);
