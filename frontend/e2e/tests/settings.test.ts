// The settings window's proxy page against the real engine: a port change moves a running proxy,
// a refused one leaves it where it was, and curl sees both.
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

// Whether `port` of 127.0.0.1 can be listened on now.
function can_listen(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

// A port of 127.0.0.1 free now, below the range the system hands out to outgoing connections: a
// port the system picks lies in that range, and on a busy machine another program's next
// connection can take it as its own end before the proxy moves there.
export async function free_port(): Promise<number> {
  const first = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").split(/\s+/)[0]);
  for (let tries = 0; tries < 200; ++tries) {
    const port = 10000 + Math.floor(Math.random() * (first - 10000));
    if (await can_listen(port)) return port;
  }
  throw new Error("no free port below the range handed out to outgoing connections");
}

describe("the proxy settings", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app({ query: "?settings=1&section=proxy" }), start_origin()]);
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("restarts a running proxy on a new port, and curl goes through it there", async () => {
    const { page } = app;
    const old_port = await running_proxy_port(page);
    await poll(() => page.getByTestId("settings-proxy-state").textContent()).toContain(`port ${old_port}`);
    const next = await free_port();
    await page.getByTestId("settings-port").fill(String(next));
    await page.getByTestId("settings-port-apply").click();
    await poll(() => page.getByTestId("settings-port-outcome").textContent()).toBe(
      `The proxy runs on port ${next} now.`,
    );
    expect(await page.getByTestId("settings-proxy-state").textContent()).toContain(`port ${next}`);
    expect(await invoke(page, "get_proxy_status")).toMatchObject({ isRunning: true, port: next });

    const through = await curl_through(next, `${origin.url}/moved`);
    expect(through, app.log()).toMatchObject({ code: 0, body: "hello from /moved" });
    const old = await curl_through(old_port, `${origin.url}/old`);
    expect(old.code).not.toBe(0);
  });

  it("shows a refused port in the engine's words at the field and keeps the proxy where it was", async () => {
    const { page } = app;
    const running = await running_proxy_port(page);
    await page.getByTestId("settings-port").fill("80");
    await page.getByTestId("settings-port-apply").click();
    await poll(() => page.getByTestId("settings-port-outcome").textContent()).toContain(
      "Port 80 is below minimum allowed port 1024. Use a port >= 1024.",
    );
    expect(await page.getByTestId("settings-port").getAttribute("aria-invalid")).toBe("true");
    await poll(() => invoke(page, "get_proxy_status")).toMatchObject({ isRunning: true, port: running });
    expect((await curl_through(running, `${origin.url}/still`)).body).toBe("hello from /still");
  });

  it("stores a port while stopped without starting the proxy", async () => {
    const { page } = app;
    await page.getByTestId("settings-proxy-toggle").click();
    await poll(() => page.getByTestId("settings-proxy-state").textContent()).toBe("Stopped");
    const next = await free_port();
    await page.getByTestId("settings-port").fill(String(next));
    await page.getByTestId("settings-port-apply").click();
    await poll(() => page.getByTestId("settings-port-outcome").textContent()).toBe(
      `Port ${next} is used the next time the proxy starts.`,
    );
    expect(await invoke(page, "get_proxy_status")).toMatchObject({ isRunning: false, port: next });
    await page.getByTestId("settings-proxy-toggle").click();
    await poll(() => invoke(page, "get_proxy_status")).toMatchObject({ isRunning: true, port: next });
    expect((await curl_through(next, `${origin.url}/started`)).body).toBe("hello from /started");
  });
});
