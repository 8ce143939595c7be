// The live list against the engine's bound: the engine keeps its newest 10,000 exchanges and
// drops the oldest without an event. The page follows it, says so of a row whose exchange is
// gone, and an export counts only what the engine still holds.
import { readFileSync } from "node:fs";
import { Agent, request } from "node:http";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { allow_injected_events, emit } from "../engine_events";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";
import { summary } from "../../src/test/fake_engine";

// Past the engine's limit, which it checks at every hundredth id: at least one trim.
const kSent = 10_200;

// `count` requests through the proxy, 64 at a time on kept-alive connections.
async function fill(proxy_port: number, origin: string, count: number): Promise<void> {
  const agent = new Agent({ keepAlive: true, maxSockets: 64 });
  let next = 0;
  const one = (i: number) =>
    new Promise<void>((resolve, reject) => {
      const req = request({ host: "127.0.0.1", port: proxy_port, path: `${origin}/fill/${i}`, agent }, (res) => {
        res.resume();
        res.on("end", resolve);
      });
      req.on("error", reject);
      req.end();
    });
  await Promise.all(
    Array.from({ length: 64 }, async () => {
      while (next < count) await one(next++);
    }),
  );
  agent.destroy();
}

describe("the live list past the engine's limit", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  let har_path = "";
  let dialogs = 0;
  const page = () => app.page;
  const notice = () => page().getByTestId("replay-notice");
  const row_count = () => page().getByTestId("traffic-list").getAttribute("aria-rowcount");

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    har_path = join(app.home, "all.har");
    await allow_injected_events(page());
    // The test stands in for the user picking a path in the shell's save dialog.
    await page().route("**/__corvane/invoke", async (route) => {
      const message = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string };
      if (message.cmd !== "plugin:dialog|save") return route.continue();
      dialogs++;
      await route.fulfill({ body: JSON.stringify({ ok: true, value: har_path }) });
    });
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("says of a row the engine does not hold that it is gone, and exports only what it holds", async () => {
    const port = await running_proxy_port(page());
    const toolbar_height = () =>
      page()
        .getByRole("toolbar")
        .evaluate((el) => el.getBoundingClientRect().height);
    expect((await curl_through(port, `${origin.url}/real`)).code).toBe(0);
    await poll(row_count).toBe("2");
    // Measured once the page shows the running proxy's first exchange: before, a slow engine's
    // page may still be laying out the toolbar of a proxy it has not yet seen start.
    const one_row = await toolbar_height();
    // Rows the engine never held, as a list that outlived the engine's trim would show them.
    await emit(page(), "proxy:request", summary(5, { url: "http://gone.test/old", host: "gone.test", path: "/old" }));
    await page().getByTestId("traffic-row").filter({ hasText: "/old" }).click();
    await poll(() => page().getByTestId("insp-gone").textContent()).toContain("Corvane no longer holds this exchange");

    // Exporting only such a row is refused before any file is asked for.
    await page().getByTestId("export-har").click();
    await poll(() => notice().textContent()).toContain(
      "Nothing was saved: Corvane no longer holds the chosen exchange.",
    );
    expect(await notice().getAttribute("role")).toBe("alert");
    expect(dialogs).toBe(0);
    // Asking the engine dropped the row from the list.
    await poll(row_count).toBe("2");

    await emit(
      page(),
      "proxy:request",
      summary(40_000, { url: "http://gone.test/stray", host: "gone.test", path: "/stray" }),
    );
    await poll(row_count).toBe("3");
    await page().getByTestId("traffic-list").focus();
    await page().keyboard.press("Escape");
    await page().getByTestId("export-har").click();
    await poll(() => notice().textContent()).toContain(
      `Saved 1 of the 2 chosen exchanges to ${har_path}; Corvane no longer holds the others.`,
    );
    const har = JSON.parse(readFileSync(har_path, "utf8")) as { log: { entries: { request: { url: string } }[] } };
    expect(har.log.entries.map((e) => e.request.url)).toEqual([`${origin.url}/real`]);
    // The answer, with its long path, is a toast: the toolbar keeps its one row.
    expect(await page().getByRole("toolbar").getByTestId("replay-notice").count()).toBe(0);
    expect(await toolbar_height()).toBe(one_row);
  });

  it("drops the rows the engine trimmed, and exports what it still holds", async () => {
    const port = await running_proxy_port(page());
    await fill(port, origin.url, kSent);
    const held = async () =>
      (
        await invoke<{ matchingIds: string[] }>(page(), "filter_requests", {
          query: { id: "root", combinator: "and", rules: [], not: false, muted: false },
        })
      ).matchingIds;
    // Every answer is in; the engine records an exchange, and trims, just after its answer went
    // out, so it soon holds what it will: its newest ten thousand or so (it trims only at every
    // hundredth id), the oldest gone. A slow engine (a sanitizer build, a loaded machine) records
    // well behind its answers, not always in their order, and may trim again: what it holds is
    // taken once it has the last id sent, no id within its range is still to come, and two looks
    // in a row agree.
    let kept: string[] = [];
    await poll(async () => {
      const now = await held();
      const ids = now.map(Number);
      const [low, high] = [Math.min(...ids), Math.max(...ids)];
      const settled =
        now.length < kSent && high >= kSent && now.length === high - low + 1 && now.join() === kept.join();
      kept = now;
      return settled;
    }).toBe(true);
    expect(kept.length).toBeGreaterThan(9_000);
    const oldest = Math.min(...kept.map(Number));
    expect(oldest).toBeGreaterThan(100);
    // The list shows what the engine holds, the header row included in the count.
    await poll(row_count).toBe(String(kept.length + 1));
    await page().getByTestId("traffic-list").focus();
    await page().keyboard.press("Home");
    await poll(() => page().getByTestId("traffic-row").first().getAttribute("data-id")).toBe(String(oldest));
    await page().getByTestId("traffic-row").first().click();
    await poll(() => page().getByTestId("insp-tab-overview").count()).toBe(1);
    expect(await page().getByTestId("insp-gone").count()).toBe(0);
    await page().getByTestId("traffic-list").focus();
    await page().keyboard.press("Escape");

    await page().getByTestId("export-har").click();
    await poll(() => notice().textContent()).toContain(
      `Saved ${kept.length.toLocaleString("en")} exchanges to ${har_path}`,
    );
    const har = JSON.parse(readFileSync(har_path, "utf8")) as { log: { entries: unknown[] } };
    expect(har.log.entries).toHaveLength(kept.length);
  }, 300_000);
});
