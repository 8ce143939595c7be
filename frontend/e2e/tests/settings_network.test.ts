// The network page against the real engine: the engine's sentences show at their fields, and a
// parent proxy saved from the page carries curl's request, with its credentials, until the host
// is listed to skip it.
import { createServer, type IncomingMessage, type Server } from "node:http";
import { connect, type Socket } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, type App } from "../harness";

// A parent proxy that tunnels with CONNECT, as the engine asks, recording each target and the
// credentials it came with.
async function start_parent() {
  const seen: { target: string; auth: string | undefined }[] = [];
  const server: Server = createServer((_req, res) => res.writeHead(405).end());
  server.on("connect", (req: IncomingMessage, client: Socket, head: Buffer) => {
    seen.push({ target: req.url ?? "", auth: req.headers["proxy-authorization"] });
    const [host, port] = (req.url ?? "").split(":");
    const up = connect(Number(port), host, () => {
      client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      if (head.length) up.write(head);
      up.pipe(client);
      client.pipe(up);
    });
    up.on("error", () => client.destroy());
    client.on("error", () => up.destroy());
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const a = server.address();
  const port = typeof a === "object" && a ? a.port : 0;
  return {
    port,
    seen,
    close: () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}

// Loopback's own names always skip a parent proxy, so the origin listens on another loopback address.
async function start_far_origin() {
  const server: Server = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/plain" });
    res.end(`hello from ${req.url}`);
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.2", r));
  const a = server.address();
  const port = typeof a === "object" && a ? a.port : 0;
  return { url: `http://127.0.0.2:${port}`, close: () => new Promise<void>((r) => server.close(() => r())) };
}

describe("the network settings", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_far_origin>>;
  let parent: Awaited<ReturnType<typeof start_parent>>;
  beforeAll(async () => {
    [app, origin, parent] = await Promise.all([
      start_app({ query: "?settings=1&section=network" }),
      start_far_origin(),
      start_parent(),
    ]);
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close(), parent?.close()]);
  });

  it("shows the engine's sentences at the fields they are about and stores nothing", async () => {
    const { page } = app;
    await page.getByTestId("network-use-parent").check();
    await page.getByTestId("network-host").fill("   ");
    await page.getByTestId("network-port").fill("3128");
    await page.getByTestId("network-save").click();
    await poll(() => page.getByTestId("network-error-host").textContent()).toBe("parent proxy host must not be empty");
    expect(await page.getByTestId("network-host").getAttribute("aria-invalid")).toBe("true");

    await page.getByTestId("network-host").fill("127.0.0.1");
    await page.getByTestId("network-username").fill("alice");
    await page.getByTestId("network-save").click();
    await poll(() => page.getByTestId("network-error-password").textContent()).toBe(
      "parent proxy username and password must either both be set or both be omitted",
    );

    await page.getByTestId("network-username").fill("");
    await page.getByTestId("network-noproxy").fill("example.com\n  \nother.test");
    await page.getByTestId("network-save").click();
    await poll(() => page.getByTestId("network-error-noProxyHosts").textContent()).toBe(
      "no_proxy hosts must not contain empty entries",
    );
    expect(await invoke(page, "get_network_config")).toMatchObject({ parentProxy: null, noProxyHosts: [] });
  });

  it("sends curl's request through the parent proxy saved from the page, with its credentials", async () => {
    const { page } = app;
    const port = await running_proxy_port(page);
    await page.getByTestId("network-host").fill("127.0.0.1");
    await page.getByTestId("network-port").fill(String(parent.port));
    await page.getByTestId("network-username").fill("alice");
    await page.getByTestId("network-password").fill("s3cret");
    await page.getByTestId("network-noproxy").fill("");
    await page.getByTestId("network-save").click();
    await poll(() => page.getByTestId("network-outcome").textContent()).toBe(
      "Saved. New connections use these settings.",
    );
    expect(await invoke(page, "get_network_config")).toMatchObject({
      parentProxy: { kind: "http", host: "127.0.0.1", port: parent.port, username: "alice", password: "s3cret" },
    });

    const target = new URL(origin.url).host;
    const via = await curl_through(port, `${origin.url}/via-parent`);
    expect(via.body, app.log()).toBe("hello from /via-parent");
    const asked = parent.seen.filter((s) => s.target === target);
    expect(asked.length).toBeGreaterThan(0);
    expect(asked[0]!.auth).toBe(`Basic ${Buffer.from("alice:s3cret").toString("base64")}`);

    // Listed to skip the parent: the origin is reached directly.
    await page.getByTestId("network-noproxy").fill("127.0.0.2");
    await page.getByTestId("network-save").click();
    await poll(() => invoke(page, "get_network_config")).toMatchObject({ noProxyHosts: ["127.0.0.2"] });
    const tunnels = parent.seen.length;
    const direct = await curl_through(port, `${origin.url}/direct`, "-H", "Connection: close");
    expect(direct.body).toBe("hello from /direct");
    expect(parent.seen.length).toBe(tunnels);
  });

  it("keeps the saved settings across a reload of the page", async () => {
    const { page } = app;
    await page.reload();
    await page.getByTestId("network-host").waitFor();
    expect(await page.getByTestId("network-host").inputValue()).toBe("127.0.0.1");
    expect(await page.getByTestId("network-port").inputValue()).toBe(String(parent.port));
    expect(await page.getByTestId("network-noproxy").inputValue()).toBe("127.0.0.2");
    expect(await page.getByTestId("network-password").getAttribute("type")).toBe("password");
  });

  it("switches the engine's own resolver with the engine's key, and shows it as the engine holds it", async () => {
    const { page } = app;
    const box = page.getByTestId("network-hickory");
    expect(await box.isChecked()).toBe(false);
    await box.check();
    await page.getByTestId("network-save").click();
    await poll(() => invoke(page, "get_network_config")).toMatchObject({ useBuiltinResolver: true });
    await page.reload();
    await page.getByTestId("network-host").waitFor();
    expect(await page.getByTestId("network-hickory").isChecked()).toBe(true);
    await page.getByTestId("network-hickory").uncheck();
    await page.getByTestId("network-save").click();
    await poll(() => invoke(page, "get_network_config")).toMatchObject({ useBuiltinResolver: false });
  });
});
