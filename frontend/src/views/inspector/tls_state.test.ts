import { describe, expect, it } from "vitest";
import { tls_state } from "./tls_state";

describe("what the inspector says of TLS", () => {
  it.each([
    ["GET", "http://example.test/a", "completed", null, "none"],
    ["GET", "https://example.test/a", "completed", null, "decrypted"],
    ["POST", "HTTPS://example.test/a", "pending", null, "decrypted"],
    ["GET", "wss://example.test/socket", "completed", null, "decrypted"],
    // A tunnel the proxy only relayed: never "decrypted", whatever its state.
    ["CONNECT", "https://example.test:443", "completed", null, "tunnel"],
    ["CONNECT", "https://example.test:443", "pending", null, "tunnel"],
    ["CONNECT", "https://example.test:443", "failed", null, "tunnel"],
    ["connect", "https://example.test:8443", "completed", null, "tunnel"],
    ["CONNECT", "https://example.test:443", "blocked", null, "tunnelRefused"],
    ["CONNECT", "https://example.test:443", "failed", "certificateRejected", "certificateRejected"],
  ] as const)("%s %s %s %s", (method, url, status, failure, want) => {
    expect(tls_state({ method, url, status, failure })).toBe(want);
  });
});
