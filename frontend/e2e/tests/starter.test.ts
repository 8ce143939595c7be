import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, running_proxy_port, start_app, start_origin, type App } from "../harness";

describe("the built page against the real engine", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("is the front end's page, with the shell's client in it", async () => {
    await expect(app.page.title()).resolves.toBe("Corvane");
    expect(await app.page.locator("#root").count()).toBe(1);
    const placeholder = await app.page.getByText("placeholder", { exact: false }).count();
    expect(placeholder).toBe(0);
    expect(await app.page.evaluate(() => typeof window.__CORVANE__?.invoke)).toBe("function");
  });

  it("hears an exchange that curl sends through the proxy", async () => {
    const port = await running_proxy_port(app.page);
    // Subscribed through the page's client before the request goes out.
    await app.page.evaluate(async () => {
      const w = window as unknown as { seen: { url: string; status: number | null }[] };
      w.seen = [];
      await window.__CORVANE__!.listen("proxy:request", (e) => w.seen.push(e.payload as never));
    });
    const sent = await curl_through(port, `${origin.url}/e2e/hello?x=1`);
    expect(sent, app.log()).toMatchObject({ code: 0, body: "hello from /e2e/hello?x=1" });
    const seen = await app.page.waitForFunction(() =>
      (window as unknown as { seen: { url: string }[] }).seen.find((r) => r.url.includes("/e2e/hello")),
    );
    expect(await seen.jsonValue()).toMatchObject({ method: "GET", host: "127.0.0.1", path: "/e2e/hello" });
    const rows = await invoke<{ url: string }[]>(app.page, "get_requests");
    expect(rows.map((r) => r.url)).toContain(`${origin.url}/e2e/hello?x=1`);
  });

  it("receives a binary answer as an ArrayBuffer of exactly the file's bytes", async () => {
    const path = join(app.home, "mapped.bin");
    writeFileSync(path, Buffer.from([0, 1, 2, 0x7f, 0x80, 0xff]));
    const bytes = await app.page.evaluate(async (p) => {
      const answer = await window.__CORVANE__!.invoke("read_map_local_file_bytes", { path: p });
      return answer instanceof ArrayBuffer ? Array.from(new Uint8Array(answer)) : answer;
    }, path);
    expect(bytes).toEqual([0, 1, 2, 0x7f, 0x80, 0xff]);
  });

  it("shows a refusal in the engine's words", async () => {
    // The proxy runs (the test before started it): a second start is refused.
    const refused = await app.page.evaluate(() =>
      window.__CORVANE__!.invoke("start_proxy", { port: 1024 }).then(
        () => "accepted",
        (e: unknown) => e,
      ),
    );
    expect(refused).toEqual({ type: "alreadyRunning" });
  });
});
