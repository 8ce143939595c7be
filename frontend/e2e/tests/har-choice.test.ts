// The toolbar's HAR export with and without hiding sensitive data: hidden by default, the file
// leaves out the bodies the engine cannot check (an image, a multipart upload, a body over 4 MiB)
// and the notice says how many went, which they are and how to keep them; turned off, the image is
// in the file as it was captured.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type App, curl_through, listen_local, poll, running_proxy_port, start_app, until } from "../harness";

// A text answer over the 4 MiB the engine checks for credentials.
const kBigText = "a".repeat(5 * 1024 * 1024);
// The eight bytes every PNG starts with (not UTF-8), then a few of an image's.
const kPng = Buffer.from([
  0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0xff, 0xfe,
]);

interface Har {
  log: {
    entries: {
      request: { url: string; postData?: { comment?: string } };
      response: { content: { text?: string; encoding?: string; comment?: string } };
    }[];
  };
}

describe("the toolbar's HAR export", () => {
  let app: App;
  let server: ReturnType<typeof createServer>;
  let base = "";
  let har_path = "";
  const page = () => app.page;

  beforeAll(async () => {
    server = createServer((req, res) => {
      req.resume();
      req.on("end", () => {
        if (req.url === "/logo.png") {
          res.writeHead(200, { "content-type": "image/png", "content-length": kPng.length });
          res.end(kPng);
        } else if (req.url === "/big.txt") {
          res.writeHead(200, { "content-type": "text/plain" });
          res.end(kBigText);
        } else {
          res.writeHead(200, { "content-type": "text/plain" });
          res.end(`text for ${req.url}`);
        }
      });
    });
    const [started, port] = await Promise.all([start_app(), listen_local(server)]);
    app = started;
    base = `http://127.0.0.1:${port}`;
    await page().route("**/__corvane/invoke", async (route) => {
      const message = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string };
      if (message.cmd !== "plugin:dialog|save") return route.continue();
      await route.fulfill({ body: JSON.stringify({ ok: true, value: har_path }) });
    });
    const proxy = await running_proxy_port(page());
    expect((await curl_through(proxy, `${base}/logo.png`, "-o", "/dev/null")).code).toBe(0);
    expect((await curl_through(proxy, `${base}/page`)).code).toBe(0);
    expect((await curl_through(proxy, `${base}/upload`, "-F", "note=hello")).code).toBe(0);
    await until("the three exchanges are listed", async () =>
      (await page().getByTestId("traffic-row").count()) === 3 ? true : undefined,
    );
  }, 60_000);
  afterAll(async () => {
    await app?.close();
    await new Promise((r) => server?.close(r));
  });

  const image_content = () => {
    const har = JSON.parse(readFileSync(har_path, "utf8")) as Har;
    return har.log.entries.find((e) => e.request.url.endsWith("/logo.png"))!.response.content;
  };

  it("hides sensitive data by default, says which bodies it left out, and keeps them when told", async () => {
    har_path = join(app.home, "hidden.har");
    await page().getByTestId("export-har").click();
    const notice = page().getByTestId("replay-notice");
    await poll(() => notice.textContent()).toContain(har_path);
    // The count is the file's own: the image answered and the multipart upload.
    const har = JSON.parse(readFileSync(har_path, "utf8")) as Har;
    const removed = har.log.entries
      .flatMap((e) => [e.request.postData?.comment, e.response.content.comment])
      .filter((c) => c?.startsWith("Body removed")).length;
    expect(removed).toBe(2);
    expect(await notice.textContent()).toContain(
      "2 bodies Corvane cannot check for credentials (binary, such as images",
    );
    const hidden = image_content();
    expect(hidden.text).toBeUndefined();
    expect(hidden.comment).toContain("Body removed");

    // The choice, off, lasts for the next export.
    await page().getByTestId("export-har-options").click();
    const choice = page().getByTestId("export-har-sanitize");
    expect(await choice.getAttribute("aria-checked")).toBe("true");
    await choice.click();
    await poll(() => choice.getAttribute("aria-checked")).toBe("false");
    await page().keyboard.press("Escape");
    await page().reload();
    await page().getByTestId("traffic-row").first().waitFor();
    har_path = join(app.home, "whole.har");
    await page().keyboard.press("Control+Shift+E");
    await poll(() => page().getByTestId("replay-notice").textContent()).toContain(har_path);
    expect(await page().getByTestId("replay-notice").textContent()).not.toContain("cannot check");
    const whole = image_content();
    expect(whole.encoding).toBe("base64");
    expect(Buffer.from(whole.text!, "base64")).toEqual(kPng);
  });

  it("counts a response body over 4 MiB among those it left out, a selection holding only that one", async () => {
    const proxy = await running_proxy_port(page());
    expect((await curl_through(proxy, `${base}/big.txt`, "-o", "/dev/null")).code).toBe(0);
    const big = page().getByTestId("traffic-row").filter({ hasText: "/big.txt" });
    await big.click();
    await poll(() => big.getAttribute("aria-selected")).toBe("true");
    await page().getByTestId("export-har-options").click();
    const choice = page().getByTestId("export-har-sanitize");
    if ((await choice.getAttribute("aria-checked")) !== "true") await choice.click();
    await poll(() => choice.getAttribute("aria-checked")).toBe("true");
    await page().keyboard.press("Escape");
    har_path = join(app.home, "big.har");
    await page().getByTestId("export-har").click();
    const notice = page().getByTestId("replay-notice");
    await poll(() => notice.textContent()).toContain(har_path);
    const har = JSON.parse(readFileSync(har_path, "utf8")) as Har;
    expect(har.log.entries.map((e) => e.request.url)).toEqual([`${base}/big.txt`]);
    expect(har.log.entries[0]!.response.content.comment).toContain("Body removed");
    expect(await notice.textContent()).toContain("Saved 1 exchange");
    expect(await notice.textContent()).toContain("1 body Corvane cannot check for credentials");
  });
});
