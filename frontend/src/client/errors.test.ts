import { describe, expect, it } from "vitest";
import { EngineError } from "./errors";

describe("EngineError.from", () => {
  it.each([
    ["a bare text", "Port 8080 is in use", "Port 8080 is in use", undefined],
    [
      "a ProxyError that carries a message",
      { type: "bindFailed", message: "Address already in use" },
      "Failed to bind port: Address already in use",
      "bindFailed",
    ],
    ["a ProxyError without a message", { type: "alreadyRunning" }, "Proxy server is already running", "alreadyRunning"],
    ["an error kind the page does not know", { type: "Io", message: "disk full" }, "disk full", "Io"],
    ["a kind-less object", { type: "poolFull" }, "poolFull", "poolFull"],
  ])("shows the engine's words for %s", (_what, raw, message, code) => {
    const e = EngineError.from("start_proxy", raw);
    expect(e.message).toBe(message);
    expect(e.code).toBe(code);
    expect(e.command).toBe("start_proxy");
  });
});
