// The sidebar's sources past the engine's limit: the engine keeps its newest 10,000 exchanges and
// drops the oldest without an event, while its count of a source stays that of every exchange it
// recorded. The sidebar counts what the list holds, so it agrees with the list.
import { Agent, request } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { kDeadlineMs, kTestTimeoutMs } from "../deadline";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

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

interface Seen {
  sidebar: Record<string, number>;
  rows: number;
  held: number;
  engine: Record<string, number>;
}

// The fill comes before the waits, and may take as long as one of them.
describe("the sidebar's sources past the engine's limit", { timeout: kTestTimeoutMs + kDeadlineMs }, () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  const page = () => app.page;

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("counts the exchanges the list holds, and drops a source whose exchanges were all trimmed", async () => {
    const port = await running_proxy_port(page());
    // The oldest exchange, under a host of its own: the trim takes it first.
    const local = origin.url.replace("127.0.0.1", "localhost");
    expect((await curl_through(port, `${local}/first`)).code).toBe(0);
    await fill(port, origin.url, kSent);

    const seen = async (): Promise<Seen> => {
      const sidebar = await page().evaluate(() =>
        Object.fromEntries(
          [...document.querySelectorAll('[data-testid="sources"] [role="option"]')].map((o) => [
            o.querySelector(".name")!.textContent!,
            Number(o.querySelector(".count")!.textContent!.replace(/\D/g, "")),
          ]),
        ),
      );
      const rows = Number(await page().getByTestId("traffic-list").getAttribute("aria-rowcount")) - 1;
      const held = (
        await invoke<{ matchingIds: string[] }>(page(), "filter_requests", {
          query: { id: "root", combinator: "and", rules: [], not: false, muted: false },
        })
      ).matchingIds.length;
      const sources = await invoke<{ host: string; requestCount: number }[]>(page(), "get_sources");
      return { sidebar, rows, held, engine: Object.fromEntries(sources.map((s) => [s.host, s.requestCount])) };
    };
    // Settled once the list shows what the engine holds, every exchange sent recorded; a failure
    // says which of the two was never reached.
    let last: Seen | undefined;
    await poll(async () => {
      last = await seen();
      return { recorded: last.engine["127.0.0.1"], rowsNotHeld: last.rows - last.held };
    }).toEqual({ recorded: kSent, rowsNotHeld: 0 });
    const held = last!.held;
    expect(held).toBeLessThan(kSent);
    // The engine still counts every exchange it recorded, and still lists the trimmed host.
    expect(last!.engine).toEqual({ "127.0.0.1": kSent, localhost: 1 });
    await poll(async () => (await seen()).sidebar).toEqual({ "127.0.0.1": held });
  });
});
