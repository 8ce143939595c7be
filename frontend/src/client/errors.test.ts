import { describe, expect, it } from "vitest";
import { EngineError } from "./errors";

describe("EngineError.from", () => {
  it.each([
    ["a bare text", "Port 8080 is in use", "Port 8080 is in use"],
    ["a ProxyError object", { type: "Io", message: "Address already in use" }, "Address already in use"],
  ])("keeps the engine's words from %s", (_what, raw, message) => {
    const e = EngineError.from("start_proxy", raw);
    expect(e.message).toBe(message);
    expect(e.command).toBe("start_proxy");
  });
});
