import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, listen_local, poll, running_proxy_port, start_app, until, type App } from "../harness";

// An HTTPS origin on 127.0.0.1 named "localhost", with a self-signed certificate of its own.
async function start_tls_origin(dir: string) {
  const key = join(dir, "origin.key");
  const cert = join(dir, "origin.crt");
  execFileSync(
    "openssl",
    [
      "req",
      "-x509",
      "-newkey",
      "rsa:2048",
      "-nodes",
      "-days",
      "2",
      "-subj",
      "/CN=localhost",
      "-addext",
      "subjectAltName=DNS:localhost",
      "-keyout",
      key,
      "-out",
      cert,
    ],
    { stdio: "ignore" },
  );
  const server: Server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    res.writeHead(200, { "content-type": "text/plain" });
    res.end(`secure hello from ${req.url}`);
  });
  const port = await listen_local(server);
  return { port, cert, close: () => new Promise<void>((r) => server.close(() => r())) };
}

// Which HTTPS the proxy decrypts: a tunnel that passed through offers, in the exchange pane, to
// decrypt its host; after one click the next request to it shows decrypted in the list. The
// settings page lists the entry, switches it, and shows the engine's refusals where they happened.
describe("HTTPS interception", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_tls_origin>>;
  let dir = "";
  let port = 0;
  let bundle = "";
  const page = () => app.page;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "corvane-https-"));
    origin = await start_tls_origin(dir);
    // The engine checks the origin's certificate against the system store: this run's store is
    // the origin's own certificate.
    process.env.SSL_CERT_FILE = origin.cert;
    app = await start_app();
    port = await running_proxy_port(app.page);
    const ca_path = await invoke<string>(page(), "get_ca_cert_path");
    // The proxy's start made the root certificate.
    await until(`a root certificate at ${ca_path}`, async () => {
      try {
        return readFileSync(ca_path, "utf8").includes("BEGIN CERTIFICATE") ? true : undefined;
      } catch {
        return undefined;
      }
    });
    // curl trusts both: the origin (for the tunnel) and Corvane's root (for decrypted HTTPS).
    bundle = join(dir, "trust.pem");
    writeFileSync(bundle, readFileSync(origin.cert, "utf8") + readFileSync(ca_path, "utf8"));
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
    rmSync(dir, { recursive: true, force: true });
  });

  it("decrypts a host added from its selected tunnel, and the next request shows in full", async () => {
    const url = (path: string) => `https://localhost:${origin.port}${path}`;
    const first = await curl_through(port, url("/tunnelled"), "--cacert", bundle);
    expect(first.body, first.stderr + app.log()).toBe("secure hello from /tunnelled");
    // Passed through: the list has the tunnel, not its request.
    const tunnel = page().getByTestId("traffic-row").filter({ hasText: "CONNECT" });
    await tunnel.first().click();
    // The client is known too, so all of its HTTPS could be chosen instead.
    await poll(() => page().getByTestId("decrypt-app").textContent()).toBe("Decrypt all HTTPS from curl");
    await page().getByTestId("decrypt-host").click();
    await poll(async () =>
      (await invoke<{ host: string; enabled: boolean }[]>(page(), "get_ssl_hosts")).map(
        (h) => `${h.host}:${h.enabled}`,
      ),
    ).toEqual(["localhost:true"]);
    await poll(() => page().getByTestId("decrypt-host-done").textContent()).toContain("localhost");
    expect(await page().getByTestId("traffic-row").filter({ hasText: "/tunnelled" }).count()).toBe(0);

    const second = await curl_through(port, url("/decrypted?x=1"), "--cacert", bundle);
    expect(second.body, second.stderr + app.log()).toBe("secure hello from /decrypted?x=1");
    const row = page().getByTestId("traffic-row").filter({ hasText: "/decrypted" });
    await poll(() => row.count()).toBe(1);
    await poll(() => row.textContent()).toMatch(/GET.*localhost.*200|200.*GET.*localhost/);
    // A decrypted exchange offers nothing more.
    await row.click();
    expect(await page().getByTestId("decrypt-host-bar").count()).toBe(0);
  });

  it("lists, switches and refuses entries on the HTTPS page, following changes made elsewhere", async () => {
    const settings = await app.context.newPage();
    await settings.goto(`${app.url}?settings=1&section=https`);
    const hosts = settings.getByTestId("ssl-hosts");
    const row = hosts.getByTestId("ssl-host-row").filter({ hasText: "localhost" });
    await row.waitFor();

    // Switched off here, the engine stops decrypting: the tunnel passes through again.
    // (The box follows the engine's answer, so it is clicked and then waited for.)
    const box = row.getByTestId("ssl-host-enabled");
    await box.click();
    await poll(async () => invoke<boolean>(page(), "is_ssl_enabled_for_host", { host: "localhost" })).toBe(false);
    await poll(() => box.isChecked()).toBe(false);
    await box.click();
    await poll(async () => invoke<boolean>(page(), "is_ssl_enabled_for_host", { host: "localhost" })).toBe(true);
    await poll(() => box.isChecked()).toBe(true);

    // An added entry is stored in the engine's form; blanks are refused in the engine's words.
    await hosts.getByTestId("ssl-host-input").fill("  API.Example.TEST. ");
    await hosts.getByTestId("ssl-host-add").click();
    await hosts.getByTestId("ssl-host-row").filter({ hasText: "api.example.test" }).waitFor();
    // The row comes with the engine's event, the field empties with its answer: either may be first.
    await poll(() => hosts.getByTestId("ssl-host-input").inputValue()).toBe("");
    await hosts.getByTestId("ssl-host-input").fill("...");
    await hosts.getByTestId("ssl-host-add").click();
    await poll(() => hosts.getByTestId("ssl-host-error").textContent()).toBe(
      "An SSL rule needs a host or an application name.",
    );

    // Renaming onto a target another entry holds is refused, naming that entry.
    const api = hosts.locator('[data-testid="ssl-host-row"][data-host="api.example.test"]');
    await api.getByRole("button", { name: "Change api.example.test" }).click();
    await api.getByTestId("ssl-host-edit-input").fill("localhost");
    await api.getByTestId("ssl-host-edit-input").press("Enter");
    await poll(() => hosts.getByTestId("ssl-host-error").textContent()).toMatch(
      /^An SSL rule for localhost already exists \(.+\)\.$/,
    );

    // An entry an agent or another window removes leaves the open list.
    const listed = await invoke<{ id: string; host: string }[]>(page(), "get_ssl_hosts");
    await invoke(page(), "remove_ssl_host", { id: listed.find((h) => h.host === "api.example.test")!.id });
    await poll(() => hosts.getByTestId("ssl-host-row").count()).toBe(1);

    // Pass-through hosts: the engine's form comes back; a bad one is refused at the field.
    const pass = settings.getByTestId("passthrough");
    await pass.getByTestId("passthrough-input").fill("Bank.Example.TEST\n\n*.pinned.test");
    await pass.getByTestId("passthrough-save").click();
    await poll(async () => invoke<string[]>(page(), "get_tls_passthrough_hosts")).toEqual([
      "bank.example.test",
      "*.pinned.test",
    ]);
    await pass.getByTestId("passthrough-input").fill("bad host!");
    await pass.getByTestId("passthrough-save").click();
    await poll(() => pass.getByTestId("passthrough-error").textContent()).toContain("Invalid TLS passthrough host");
    expect(await invoke<string[]>(page(), "get_tls_passthrough_hosts")).toEqual(["bank.example.test", "*.pinned.test"]);
    await settings.close();
  });
});
