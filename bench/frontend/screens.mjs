#!/usr/bin/env node
// Screenshots of the built page with the stand-in engine feeding rows, light and dark, English
// and French, for reviewing the look by eye.
//   node bench/frontend/screens.mjs <out-dir>
import { join } from "node:path";
import { fake_engine, launch, serve_dist } from "./harness.mjs";

const out = process.argv[2] ?? ".";
const site = await serve_dist();
const browser = await launch();
const hosts = ["api.example.com", "cdn.example.net", "auth.example.com", "images.example.org", "example.com", "telemetry.example.io"];
try {
  for (const [theme, language] of [["light", "en"], ["dark", "en"], ["dark", "fr"]]) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 820 } });
    await page.addInitScript(fake_engine, {
      rows: 240,
      rate: 20,
      hosts,
      clients: ["Firefox", "curl", "Safari", "192.168.1.20"],
      pending: true,
      theme,
      language,
      markers: [{ id: "m1", number: 0, afterRequestId: "226", createdAt: "2026-12-18T09:31:00Z" }],
      issues: theme === "dark" ? [{ kind: "systemProxyChanged" }] : [],
      sessions: [{ id: "s1", name: "Checkout flow", recording: { startedAt: "2026-12-18T09:30:00Z" } }],
      saved: [{ id: "f1", name: "Errors", query: { id: "root", combinator: "and", rules: [{ id: "r1", field: "statusCode", operator: "greaterThanOrEqual", value: 400, muted: false }], not: false, muted: false }, createdAt: "", updatedAt: "" }],
    });
    await page.goto(site.url);
    await page.waitForSelector('[data-testid="traffic-row"]');
    await page.waitForTimeout(400);
    const list = page.getByTestId("traffic-list");
    await list.focus();
    await page.keyboard.press("End");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Shift+ArrowUp");
    await page.keyboard.press("Shift+ArrowUp");
    await page.waitForTimeout(200);
    await page.screenshot({ path: join(out, `traffic-${theme}-${language}.png`) });
    if (theme === "light") {
      await page.getByTestId("filter-input").fill("status>=400 hots:api");
      await page.waitForTimeout(200);
      await page.screenshot({ path: join(out, `filter-error-${theme}.png`) });
      await page.getByTestId("filter-input").fill("host=api.example.com");
      await page.waitForTimeout(400);
      await page.getByTestId("saved-filters").click();
      await page.waitForTimeout(100);
      await page.screenshot({ path: join(out, `filter-saved-${theme}.png`) });
    }
    await page.close();
  }
  // The list scrolled part way, with the exchange pane folded away and open at its default width.
  for (const theme of ["light", "dark"]) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await page.addInitScript(fake_engine, { rows: 240, rate: 0, hosts, clients: ["Firefox", "curl", "Safari", "192.168.1.20"], theme });
    await page.goto(site.url);
    await page.waitForSelector('[data-testid="traffic-row"]');
    const list = page.getByTestId("traffic-list");
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await page.waitForTimeout(200);
    await page.screenshot({ path: join(out, `list-scrolled-${theme}.png`) });
    await page.getByTestId("traffic-row").nth(12).click();
    await page.getByTestId("inspector").waitFor();
    await page.waitForTimeout(200);
    await page.screenshot({ path: join(out, `list-scrolled-pane-${theme}.png`) });
    await page.close();
  }
  // A binary answer's hex view in the exchange pane at its least width, 300 px.
  for (const theme of ["light", "dark"]) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await page.addInitScript(fake_engine, { rows: 240, rate: 0, hosts, clients: ["Firefox", "curl", "Safari", "192.168.1.20"], theme });
    await page.addInitScript(() => {
      const real = window.__CORVANE__.invoke;
      window.__CORVANE__.invoke = async (cmd, args) => {
        const answer = await real(cmd, args);
        if (cmd !== "get_request_details_preview" || !answer?.response) return answer;
        const body = Array.from({ length: 70_000 }, (_, i) => (i % 97 < 40 ? 0x41 + (i % 26) : (i * 131) & 0xff));
        return { ...answer, response: { ...answer.response, headers: [["content-type", "application/octet-stream"]], body }, responseBodySize: body.length };
      };
    });
    await page.goto(site.url);
    await page.waitForSelector('[data-testid="traffic-row"]');
    await page.getByTestId("traffic-row").nth(12).click();
    await page.getByTestId("insp-tab-response").click();
    await page.waitForSelector('[data-testid="hex-view"] .line-row');
    await page.getByTestId("pane-splitter").focus();
    for (let i = 0; i < 3; i++) await page.keyboard.press("Shift+ArrowRight");
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(out, `hex-narrow-pane-${theme}.png`) });
    await page.close();
  }
  const page = await browser.newPage({ viewport: { width: 1000, height: 600 } });
  await page.addInitScript(fake_engine, { rows: 0, rate: 0, hosts, clients: [], theme: "dark" });
  await page.addInitScript(() => {
    const real = window.__CORVANE__.invoke;
    let first = true;
    window.__CORVANE__.invoke = (cmd, args) => {
      if (cmd === "get_proxy_status") return Promise.resolve({ isRunning: false, port: 8080, allowLan: false });
      if (cmd === "start_proxy" && first) {
        first = false;
        return Promise.reject({ type: "bindFailed", message: "Address already in use (os error 98)" });
      }
      return real(cmd, args);
    };
  });
  await page.goto(site.url);
  await page.waitForSelector('[data-testid="proxy-failure"]');
  await page.screenshot({ path: join(out, "proxy-port-taken-dark.png") });
  await page.goto(`${site.url}/?tool=breakpoints&toolWindowId=breakpoints`);
  await page.waitForSelector('[data-testid="tool-window"]');
  await page.screenshot({ path: join(out, "tool-window-dark.png") });
  await page.close();
} finally {
  await browser.close();
  site.close();
}
