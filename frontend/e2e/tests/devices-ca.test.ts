import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { invoke, poll, start_app, type App } from "../harness";

interface CaInfo {
  exists: boolean;
  source: string;
  name: string | null;
  fingerprintSha256: string | null;
}

// The root CA on the HTTPS page: its facts as the engine reports them, and each action saying
// what it does before it runs, then the engine's answer or refusal in words.
describe("the root certificate", () => {
  let app: App;
  let dir = "";
  const page = () => app.page;
  const ca = () => page().getByTestId("ca");
  const fact = async (label: string) =>
    (await ca().locator("dt", { hasText: label }).locator("+ dd").textContent()) ?? "";
  const confirm = async (action: string) => {
    await ca().getByTestId(`ca-${action}`).click();
    const box = ca().getByTestId(`ca-${action}-confirm`);
    const said = (await box.locator("p").textContent()) ?? "";
    await box.getByTestId(`ca-${action}-go`).click();
    return said;
  };

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "corvane-ca-"));
    // The settings window alone: nothing starts the proxy.
    app = await start_app({ query: "?settings=1&section=https" });
  });
  afterAll(async () => {
    await app?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it("shows the CA's facts, and asks before making a new one, which is refused while the proxy runs", async () => {
    const info = await invoke<CaInfo>(page(), "get_ca_certificate_info");
    await poll(() => fact("SHA-256 fingerprint")).toBe(info.fingerprintSha256 ?? "—");
    expect(await fact("Made by")).toBe("Corvane");
    expect(await fact("System trust")).not.toBe("Checking…");

    // By keys: the first press only explains; Escape drops it and nothing happens.
    await ca().getByTestId("ca-regenerate").focus();
    await page().keyboard.press("Enter");
    await ca().getByTestId("ca-regenerate-confirm").waitFor();
    await page().keyboard.press("Escape");
    await ca().getByTestId("ca-regenerate").waitFor();
    expect(await invoke<CaInfo>(page(), "get_ca_certificate_info")).toEqual(info);

    const { port } = await invoke<{ port: number }>(page(), "get_proxy_status");
    await invoke(page(), "start_proxy", { port });
    const said = await confirm("regenerate");
    expect(said).toContain("Every device and browser that trusted the old one must trust the new one again");
    await poll(() => ca().getByTestId("ca-result").textContent()).toBe(
      "Certificate error: Stop the proxy and close certificate sharing before changing the CA certificate.",
    );
    expect((await invoke<CaInfo>(page(), "get_ca_certificate_info")).fingerprintSha256).toBe(info.fingerprintSha256);

    await invoke(page(), "stop_proxy");
    await confirm("regenerate");
    await poll(() => ca().getByTestId("ca-result").textContent()).toContain("A new root certificate was made");
    const fresh = await invoke<CaInfo>(page(), "get_ca_certificate_info");
    expect(fresh.fingerprintSha256).not.toBe(info.fingerprintSha256);
    await poll(() => fact("SHA-256 fingerprint")).toBe(fresh.fingerprintSha256);
  });

  it("imports a CA picked in the open dialog, and goes back to its own", async () => {
    const key = join(dir, "mine.key");
    const cert = join(dir, "mine.crt");
    execFileSync(
      "openssl",
      [
        "req",
        "-x509",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-days",
        "30",
        "-subj",
        "/CN=My Team Root",
        "-addext",
        "basicConstraints=critical,CA:TRUE",
        "-addext",
        "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout",
        key,
        "-out",
        cert,
      ],
      { stdio: "ignore" },
    );
    // The test stands in for the user picking the certificate, then its key.
    const picks = [cert, key];
    await page().route("**/__corvane/invoke", async (route) => {
      const message = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string };
      if (message.cmd === "plugin:dialog|open")
        await route.fulfill({ body: JSON.stringify({ ok: true, value: picks.shift() ?? null }) });
      else await route.continue();
    });
    try {
      await confirm("import");
      await poll(() => ca().getByTestId("ca-result").textContent()).toBe("The imported root certificate is now used.");
      expect(picks).toEqual([]);
      await poll(() => fact("Made by")).toBe("You (imported)");
      expect(await fact("Name")).toContain("My Team Root");
      expect(await invoke<string>(page(), "get_ca_cert_path")).toMatch(/imported-ca\.crt$/);

      const said = await confirm("remove-imported");
      expect(said).toContain("goes back to Corvane's own");
      await poll(() => fact("Made by")).toBe("Corvane");
      expect(await invoke<string>(page(), "get_ca_cert_path")).toMatch(/quorlin-ca\.crt$/);
    } finally {
      await page().unroute("**/__corvane/invoke");
    }
  });

  it("trusts the CA in this user's certificate stores, saying so first", async () => {
    const said = await confirm("install");
    expect(said).toContain("Nothing else changes.");
    await poll(() => ca().getByTestId("ca-result").textContent()).toMatch(/^Trusted in [1-9]\d* certificate stores\./);
    // Chromium's store of this run's HOME, made and filled by the engine.
    expect(existsSync(join(app.home, ".pki/nssdb/cert9.db"))).toBe(true);
  });
});
