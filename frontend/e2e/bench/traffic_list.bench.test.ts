// The traffic list under load, in Debian's headless Chromium against the test host: EXCHANGES
// exchanges (100,000) sent through the proxy into the store, ARRIVAL_RATE a second (1,000) arriving while the list is
// scrolled for SCROLL_SECONDS (10); prints the median frame rate, the longest task, the JS heap,
// and the time filter_requests and count_filter_matches take from the page at that size. When the
// page has a filter bar, also the time from the last keystroke to the narrowed list.
// Aims: >= 55 frames a second, no task over 50 ms, heap under 150 MiB, filter under 100 ms.
// The engine's live store keeps its newest 10,000 exchanges (kRequestLimit), so the filter figures
// are over that many; the page's list holds what its store keeps of the events.
import { Agent, request } from "node:http";
import { it } from "vitest";
import type { FilterResult } from "../../src/client/generated";
import { running_proxy_port, start_app, start_origin } from "../harness";

const EXCHANGES = Number(process.env.EXCHANGES ?? 100_000);
const ARRIVAL_RATE = Number(process.env.ARRIVAL_RATE ?? 1_000);
const SCROLL_SECONDS = Number(process.env.SCROLL_SECONDS ?? 10);
// Where the page's list and filter bar are found; the first match of each is used.
const LIST_SELECTORS = ['[data-testid="traffic-list"]', '[role="grid"]'];
const ROW_SELECTOR = '[data-testid="traffic-row"]';
const FILTER_SELECTORS = ['[data-testid="filter-input"]', '[role="search"] input', 'input[type="search"]'];
// One exchange in a hundred goes to this path, for the filter to find; no other path has an "n".
const NEEDLE = "needle";
// What is typed into the filter bar: the text, then the key whose list is timed.
// A bare word is "the URL contains it": no fill URL holds an "n", every needle does.
const FILTER_TEXT = "";
const FILTER_LAST_KEY = "n";

const print = (line: string) => process.stdout.write(`${line}\n`);

// `count` requests through the proxy, 64 at a time on kept-alive connections.
async function fill(proxy_port: number, origin: string, count: number): Promise<void> {
  const agent = new Agent({ keepAlive: true, maxSockets: 64 });
  let next = 0;
  const one = (i: number) =>
    new Promise<void>((resolve, reject) => {
      const path = `${origin}/${i % 100 === 0 ? NEEDLE : "fill"}/${i}`;
      const req = request({ host: "127.0.0.1", port: proxy_port, path, agent }, (res) => {
        res.resume();
        res.on("end", resolve);
      });
      req.on("error", reject);
      req.end();
    });
  const worker = async () => {
    while (next < count) await one(next++);
  };
  await Promise.all(Array.from({ length: 64 }, worker));
  agent.destroy();
}

// ARRIVAL_RATE requests a second through the proxy for `seconds`, on kept-alive connections.
function arrive(proxy_port: number, origin: string, seconds: number): Promise<number> {
  const agent = new Agent({ keepAlive: true, maxSockets: 32 });
  let sent = 0;
  const started = Date.now();
  return new Promise((resolve) => {
    const tick = setInterval(() => {
      const due = Math.floor(((Date.now() - started) / 1000) * ARRIVAL_RATE);
      for (; sent < due; sent++) {
        const req = request(
          {
            host: "127.0.0.1",
            port: proxy_port,
            path: `${origin}/${sent % 100 === 0 ? NEEDLE : "arrive"}/${sent}`,
            agent,
          },
          (res) => res.resume(),
        );
        req.on("error", () => {});
        req.end();
      }
      if (Date.now() - started >= seconds * 1000) {
        clearInterval(tick);
        agent.destroy();
        resolve(sent);
      }
    }, 10);
  });
}

it("the traffic list at 100,000 exchanges", async () => {
  const app = await start_app({ viewport: { width: 1400, height: 900 } });
  const origin = await start_origin();
  try {
    const port = await running_proxy_port(app.page);
    const t0 = Date.now();
    await fill(port, origin.url, EXCHANGES);
    print(`filled ${EXCHANGES} exchanges through the proxy in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    // The page starts anew with the whole store, as a user opening the window.
    await app.page.reload();
    await app.page.waitForLoadState("load");
    await new Promise((r) => setTimeout(r, 2000));
    const cdp = await app.context.newCDPSession(app.page);
    await cdp.send("Performance.enable");

    // Frames and long tasks while the list scrolls and traffic arrives.
    const scrolling = app.page.evaluate(
      async ([selectors, seconds]) => {
        const candidates = (selectors as string[]).flatMap((s) =>
          Array.from(document.querySelectorAll<HTMLElement>(s)),
        );
        const list = candidates.find((e) => e.scrollHeight > e.clientHeight) ?? null;
        let longest = 0;
        const observer = new PerformanceObserver((l) => {
          for (const e of l.getEntries()) longest = Math.max(longest, e.duration);
        });
        observer.observe({ type: "longtask", buffered: false });
        const frames: number[] = [];
        const end = performance.now() + (seconds as number) * 1000;
        await new Promise<void>((done) => {
          let last = performance.now();
          const step = (now: number) => {
            frames.push(now - last);
            last = now;
            if (list) {
              list.scrollTop += 40;
              if (list.scrollTop + list.clientHeight >= list.scrollHeight) list.scrollTop = 0;
            }
            if (now < end) requestAnimationFrame(step);
            else done();
          };
          requestAnimationFrame(step);
        });
        observer.disconnect();
        frames.sort((a, b) => a - b);
        const median = frames[Math.floor(frames.length / 2)] ?? 0;
        return { found: list !== null, fps: median > 0 ? 1000 / median : 0, longest };
      },
      [LIST_SELECTORS, SCROLL_SECONDS] as const,
    );
    const arrived = await arrive(port, origin.url, SCROLL_SECONDS);
    const scroll = await scrolling;
    const metrics = (await cdp.send("Performance.getMetrics")).metrics;
    const heap = metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? 0;
    const rows = await app.page.locator(ROW_SELECTOR).count();
    print(
      scroll.found
        ? `scrolling the list for ${SCROLL_SECONDS} s with ${arrived} exchanges arriving: median ${scroll.fps.toFixed(1)} frames/s (aim >= 55), longest task ${scroll.longest.toFixed(0)} ms (aim <= 50)`
        : `no scrollable traffic list on the page (${LIST_SELECTORS.join(", ")}): idle page ${scroll.fps.toFixed(1)} frames/s, longest task ${scroll.longest.toFixed(0)} ms, with ${arrived} exchanges arriving`,
    );
    print(`JS heap ${(heap / 1048576).toFixed(1)} MiB (aim < 150); ${rows} rows in the DOM`);

    // The engine's part of a filter at this size, called from the page as its store calls it.
    const query = {
      id: "bench",
      combinator: "and",
      rules: [{ id: "r", field: "path", operator: "contains", value: NEEDLE }],
    };
    const engine = await app.page.evaluate(async (q) => {
      const c = window.__CORVANE__!;
      const times: { filter: number; engine: number; count: number; matches: number; total: number }[] = [];
      for (let i = 0; i < 5; i++) {
        const a = performance.now();
        const result = (await c.invoke("filter_requests", { query: q })) as FilterResult;
        const b = performance.now();
        await c.invoke("count_filter_matches", { queries: [q] });
        const d = performance.now();
        times.push({
          filter: b - a,
          engine: result.filterTimeMs,
          count: d - b,
          matches: result.matchingIds.length,
          total: result.totalCount,
        });
      }
      times.sort((x, y) => x.filter - y.filter);
      return times[2]!;
    }, query);
    print(
      `filter_requests over ${engine.total} exchanges: ${engine.filter.toFixed(1)} ms from the page to ${engine.matches} ids (${engine.engine} ms in the engine); count_filter_matches ${engine.count.toFixed(1)} ms (median of 5)`,
    );

    // Keystroke to narrowed list, where the page has a filter bar.
    const bar = FILTER_SELECTORS.map((s) => app.page.locator(s).first());
    let input = null;
    for (const b of bar) if ((await b.count()) > 0) input = b;
    if (input) {
      // The empty bar shows every exchange; the one key narrows to the needles.
      await input.fill(FILTER_TEXT);
      await new Promise((r) => setTimeout(r, 1000));
      await app.page.evaluate(
        ([row, needle]) => {
          const w = window as unknown as { narrowed?: Promise<number> };
          w.narrowed = new Promise<number>((resolve) => {
            document.addEventListener(
              "keydown",
              (e) => {
                const check = () => {
                  const rows = Array.from(document.querySelectorAll(row as string));
                  if (rows.length > 0 && rows.every((r) => r.textContent?.includes(needle as string)))
                    resolve(performance.now() - e.timeStamp);
                  else requestAnimationFrame(check);
                };
                requestAnimationFrame(check);
              },
              { once: true, capture: true },
            );
          });
        },
        [ROW_SELECTOR, NEEDLE] as const,
      );
      await input.press(FILTER_LAST_KEY);
      const ms = await app.page.evaluate(() => (window as unknown as { narrowed: Promise<number> }).narrowed);
      print(`keystroke to narrowed list: ${ms.toFixed(0)} ms (aim < 100)`);
    } else {
      print(`no filter bar on the page (${FILTER_SELECTORS.join(", ")}): keystroke timing not measured`);
    }
  } finally {
    await origin.close();
    await app.close();
  }
});
