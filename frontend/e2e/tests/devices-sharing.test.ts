import { execFile } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  curl_through,
  invoke,
  kDeadlineMs,
  poll,
  running_proxy_port,
  start_app,
  start_origin,
  type App,
} from "../harness";

function run(cmd: string, args: string[]) {
  return new Promise<{ code: number; out: string; err: string }>((r) =>
    execFile(cmd, args, (error, stdout, stderr) =>
      r({ code: error ? Number(error.code ?? 1) : 0, out: stdout, err: stderr }),
    ),
  );
}

// What a phone's camera would read: the QR code as the page draws it, decoded by zbarimg.
async function read_qr(page: Page, dir: string): Promise<string> {
  const png = join(dir, `qr-${Date.now()}.png`);
  await page.getByTestId("sharing-qr").screenshot({ path: png });
  const { code, out, err } = await run("zbarimg", ["--quiet", "--raw", png]);
  if (code !== 0) throw new Error(`zbarimg read nothing (${code}): ${err}`);
  return out.trim();
}

// Certificate sharing for devices: started from the page, it shows the install and PAC addresses
// and a QR code of the install address; a device's traffic shows it in the list of devices seen.
describe("devices", () => {
  let app: App;
  let settings: Page;
  let dir = "";
  const sharing = () => settings.getByTestId("sharing");
  const restart_proxy = async () => {
    const { port } = await invoke<{ port: number }>(app.page, "get_proxy_status");
    return (await invoke<{ port: number }>(app.page, "start_proxy", { port })).port;
  };

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "corvane-devices-"));
    app = await start_app();
    await running_proxy_port(app.page);
    settings = await app.context.newPage();
    await settings.goto(`${app.url}?settings=1&section=devices`);
  });
  afterAll(async () => {
    await app?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it("starts sharing with its addresses and a QR code that reads back as the install address", async () => {
    await poll(() => sharing().getByTestId("sharing-state").textContent()).toBe("Not sharing");
    // A port devices may not be offered is refused in the engine's words.
    await sharing().getByTestId("sharing-port").fill("80");
    await sharing().getByTestId("sharing-start").click();
    await poll(() => sharing().getByTestId("sharing-error").textContent()).toBe(
      "Invalid port: Port 80 is below minimum allowed port 1024. Use a port >= 1024.",
    );
    // Empty: the engine's default, or any free port when that is taken.
    await sharing().getByTestId("sharing-port").fill("");
    await sharing().getByTestId("sharing-start").click();
    const install = sharing().getByTestId("sharing-install-url");
    await install.waitFor();
    const ip = await invoke<string>(settings, "get_local_ip");
    const url = (await install.textContent())!;
    const port = Number(/:(\d+)\/install$/.exec(url)?.[1]);
    expect(url).toBe(`http://${ip}:${port}/install`);
    expect(await sharing().getByTestId("sharing-state").textContent()).toBe(`Sharing on port ${port}`);
    expect(await read_qr(settings, dir)).toBe(url);
    // The address is the server's: a device opening it gets the install page.
    const page = await run("curl", [
      "-sS",
      "--max-time",
      String(kDeadlineMs / 1000),
      "-o",
      "/dev/null",
      "-w",
      "%{http_code}",
      url,
    ]);
    expect(page.out, page.err).toBe("200");

    // The PAC address comes only while devices may use the proxy.
    await sharing().getByTestId("sharing-pac-off").waitFor();
    await sharing().getByTestId("sharing-allow-lan").click();
    const pac = sharing().getByTestId("sharing-pac-url");
    await poll(() => pac.textContent()).toBe(`http://${ip}:${port}/proxy.pac`);
    const pac_file = await run("curl", [
      "-sS",
      "--max-time",
      String(kDeadlineMs / 1000),
      `http://${ip}:${port}/proxy.pac`,
    ]);
    expect(pac_file.out).toContain("PROXY");
    await sharing().getByTestId("sharing-allow-lan").click();
    await sharing().getByTestId("sharing-pac-off").waitFor();

    // Stopped, the addresses go and the engine answers none.
    await sharing().getByTestId("sharing-stop").click();
    await poll(() => sharing().getByTestId("sharing-state").textContent()).toBe("Not sharing");
    expect(await install.count()).toBe(0);
    expect(await invoke(settings, "get_cert_server_url")).toBeNull();
  });

  it("closes with the proxy, since stopping the proxy stops sharing", async () => {
    await sharing().getByTestId("sharing-start").click();
    await sharing().getByTestId("sharing-qr").waitFor();
    await invoke(app.page, "stop_proxy");
    await poll(() => sharing().getByTestId("sharing-state").textContent()).toBe("Not sharing");
    await restart_proxy();
  });

  it("lists a device that sent traffic from the network, and forgets it", async () => {
    const origin = await start_origin();
    try {
      // Devices reach the proxy only when it listens beyond loopback, from its next start.
      await sharing().getByTestId("sharing-allow-lan").click();
      await invoke(app.page, "stop_proxy");
      const port = await restart_proxy();
      const ip = await invoke<string>(settings, "get_local_ip");
      const devices = settings.getByTestId("remote-devices");
      await devices.getByTestId("remote-devices-empty").waitFor();
      const sent = await run("curl", [
        "-sS",
        "--max-time",
        String(kDeadlineMs / 1000),
        "--noproxy",
        "",
        "-x",
        `http://${ip}:${port}`,
        `${origin.url}/from-a-device`,
      ]);
      expect(sent.out, sent.err).toBe("hello from /from-a-device");
      const row = devices.getByTestId("remote-device-row");
      await poll(() => row.count()).toBe(1);
      expect(await row.textContent()).toContain(ip);
      // Traffic from this machine itself is not a device.
      await curl_through(port, `${origin.url}/local`);
      await devices.getByTestId("remote-devices-clear").click();
      await devices.getByTestId("remote-devices-empty").waitFor();
      expect(await invoke(settings, "get_remote_devices")).toEqual([]);
    } finally {
      await origin.close();
    }
  });
});
