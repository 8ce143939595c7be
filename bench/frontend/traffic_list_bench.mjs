#!/usr/bin/env node
// The traffic list under load, in headless Chromium: 100,000 exchanges in the store and 1,000 a
// second arriving while the list is scrolled for 10 s (median frame rate, longest frame, longest
// task, JS heap), then the time from the last keystroke in the filter bar to the narrowed list on
// screen; last, a list of 10,000 (as many as the engine keeps) scrolled 200 px every frame, as
// dragging its scrollbar does. The engine is a stand-in inside the page that answers at once, so
// the filter figure is the page's own cost (debounce included) and not the engine's evaluation.
//   node bench/frontend/traffic_list_bench.mjs     (after "npm run build" in frontend/)
// Environment: ROWS (100000), RATE (1000 a second), SCROLL_S (10), FILTER_RUNS (7),
// DRAG_ROWS (10000), DRAG_STEP (200 px a frame).
import { fake_engine, launch, serve_dist } from "./harness.mjs";

const rows = Number(process.env.ROWS ?? 100_000);
const rate = Number(process.env.RATE ?? 1000);
const scroll_s = Number(process.env.SCROLL_S ?? 10);
const runs = Number(process.env.FILTER_RUNS ?? 7);
const drag_rows = Number(process.env.DRAG_ROWS ?? 10_000);
const drag_step = Number(process.env.DRAG_STEP ?? 200);
const hosts = Array.from({ length: 100 }, (_, i) => `host-${i}.example`);

// A page holding `n` exchanges, with `rate` more arriving a second.
async function loaded_page(browser, site, n) {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(fake_engine, { rows: n, rate, hosts, clients: ["Firefox", "curl", "Safari", "192.168.1.20"] });
  await page.goto(site.url);
  await page.waitForFunction((k) => document.querySelector('[data-testid="exchange-count"]')?.textContent?.replace(/\D/g, "") >= k, n, {
    timeout: 60_000,
  });
  return page;
}

// Scrolls the list by `step` px every frame for `seconds`, turning back at either end: the frames'
// lengths, the long tasks, and the most row elements seen in the DOM. Run inside the page.
function scroll_run([seconds, step]) {
  return (async () => {
    const el = document.querySelector('[data-testid="traffic-list"]');
    const long_tasks = [];
    const t_start = performance.now();
    const obs = new PerformanceObserver((l) => l.getEntries().forEach((e) => long_tasks.push(e.duration) && (window.__lt = [...(window.__lt ?? []), [Math.round(e.startTime - t_start), Math.round(e.duration)]])));
    obs.observe({ type: "longtask", buffered: false });
    const frames = [];
    let dom_rows_max = 0;
    el.scrollTop = 0;
    await new Promise((done) => {
      const t0 = performance.now();
      let last = t0;
      let dir = 1;
      const tick = (now) => {
        frames.push(now - last);
        last = now;
        el.scrollTop += dir * step;
        if (el.scrollTop + el.clientHeight >= el.scrollHeight - 2 || (dir < 0 && el.scrollTop <= 0)) dir = -dir;
        dom_rows_max = Math.max(dom_rows_max, el.querySelectorAll('[data-testid="traffic-row"]').length);
        if (now - t0 < seconds * 1000) requestAnimationFrame(tick);
        else done();
      };
      requestAnimationFrame((now) => {
        last = now;
        requestAnimationFrame(tick);
      });
    });
    obs.disconnect();
    frames.shift();
    const sorted = [...frames].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    return {
      frames: frames.length,
      median_fps: 1000 / median,
      p95_frame_ms: sorted[Math.floor(sorted.length * 0.95)],
      longest_frame_ms: sorted[sorted.length - 1],
      long_tasks: long_tasks.length,
      longest_task_ms: long_tasks.length ? Math.max(...long_tasks) : 0,
      dom_rows_max,
      lt: JSON.stringify(window.__lt ?? []),
      count: document.querySelector('[data-testid="exchange-count"]').textContent,
    };
  })();
}

const site = await serve_dist();
const browser = await launch();
try {
  const page = await loaded_page(browser, site, rows);
  const cdp = await page.context().newCDPSession(page);
  // About 1,800 rows a second.
  const scroll = await page.evaluate(scroll_run, [scroll_s, 72]);

  await cdp.send("HeapProfiler.collectGarbage");
  const heap = await cdp.send("Runtime.getHeapUsage");

  // Filter: type the last character of a query and wait for the narrowed rows to be painted.
  const input = page.getByTestId("filter-input");
  const times = [];
  const engine_times = [];
  for (let i = 0; i < runs; i++) {
    const host = `host-${10 + i}.example`;
    await input.fill("");
    await page.waitForFunction(() => !document.querySelector('[data-testid="match-count"]'));
    await input.fill(`host=${host.slice(0, -1)}`);
    await page.waitForTimeout(300);
    await page.evaluate(() => {
      window.__t0 = 0;
      window.__bench_engine.filter_ms = 0;
      document.querySelector('[data-testid="filter-input"]').addEventListener("keydown", () => (window.__t0 = performance.now()), { once: true, capture: true });
    });
    await input.press(host.slice(-1));
    const ms = await page.evaluate(
      (h) =>
        new Promise((done) => {
          const check = () => {
            const cells = [...document.querySelectorAll('[data-testid="traffic-row"] .c-host')];
            if (cells.length > 0 && cells.every((c) => c.textContent === h))
              done({ total: performance.now() - window.__t0, engine: window.__bench_engine.filter_ms });
            else requestAnimationFrame(check);
          };
          check();
        }),
      host,
    );
    times.push(ms.total);
    engine_times.push(ms.engine);
  }
  times.sort((a, b) => a - b);
  engine_times.sort((a, b) => a - b);
  await page.close();

  const drag_page = await loaded_page(browser, site, drag_rows);
  const drag = await drag_page.evaluate(scroll_run, [scroll_s, drag_step]);
  await drag_page.close();

  const f = (x) => x.toFixed(1);
  console.log(`traffic list: ${rows.toLocaleString("en")} rows at load, ${rate} arriving a second, ${scroll_s} s of scrolling`);
  console.log(`  frames            ${scroll.frames}`);
  console.log(`  median frame rate ${f(scroll.median_fps)} fps   (aim >= 55)`);
  console.log(`  95th pct frame    ${f(scroll.p95_frame_ms)} ms, longest ${f(scroll.longest_frame_ms)} ms`);
  console.log(`  long tasks        ${scroll.long_tasks} over 50 ms, longest ${f(scroll.longest_task_ms)} ms   (aim: none over 50 ms)`);
  console.log(`  row elements      at most ${scroll.dom_rows_max} in the DOM`);
  console.log(`  JS heap after GC  ${f(heap.usedSize / 2 ** 20)} MiB   (aim < 150 MiB)`);
  console.log(`  rows after        ${scroll.count}`);
  if (process.env.VERBOSE) console.log(`  long tasks at (ms, ms) ${scroll.lt}`);
  console.log(`filter, keystroke to narrowed list at ${rows.toLocaleString("en")}+ rows, ${runs} runs:`);
  console.log(`  median ${f(times[Math.floor(times.length / 2)])} ms, longest ${f(times[times.length - 1])} ms   (aim < 100 ms)`);
  console.log(`  of which the stand-in engine's own matching, in the page's thread: median ${f(engine_times[Math.floor(engine_times.length / 2)])} ms`);
  console.log(`dragging the scrollbar: ${drag_rows.toLocaleString("en")} rows, ${drag_step} px a frame for ${scroll_s} s, ${rate} arriving a second`);
  console.log(`  median frame rate ${f(drag.median_fps)} fps   (aim >= 55)`);
  console.log(`  95th pct frame    ${f(drag.p95_frame_ms)} ms, longest ${f(drag.longest_frame_ms)} ms`);
  console.log(`  long tasks        ${drag.long_tasks} over 50 ms, longest ${f(drag.longest_task_ms)} ms`);
  console.log(`  row elements      at most ${drag.dom_rows_max} in the DOM`);
} finally {
  await browser.close();
  site.close();
}
