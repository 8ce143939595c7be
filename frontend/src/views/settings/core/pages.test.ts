import { describe, expect, it } from "vitest";
import type { HealthSnapshotRecord } from "../../../stores/health";
import { check_state } from "./HealthPage";
import { config_from, form_from } from "./NetworkPage";

const settings = {
  enabled: true,
  proxyStopped: true,
  proxyUnresponsive: true,
  systemProxyChanged: true,
  localIpChanged: true,
  networkChanged: true,
  internetUnreachable: false,
  desktopNotifications: false,
  notifyRecovery: true,
};
const issue = {
  id: "i",
  kind: "proxyUnresponsive" as const,
  recovered: false,
  detectedAt: 1,
  previousValue: null,
  currentValue: null,
};
const snapshot = (over: Partial<HealthSnapshotRecord> = {}): HealthSnapshotRecord => ({
  revision: 1,
  settings,
  checkedAt: 5,
  activeIssues: [issue],
  recentEvents: [],
  unavailableChecks: ["networkChanged"],
  systemProxySupported: false,
  networkChangeSupported: true,
  desktopDeliveryFailed: false,
  ...over,
});

describe("what a health check shows", () => {
  it.each([
    [snapshot(), "proxyUnresponsive", "issue"],
    [snapshot(), "networkChanged", "unavailable"],
    [snapshot(), "systemProxyChanged", "unsupported"],
    [snapshot(), "internetUnreachable", "off"],
    [snapshot(), "proxyStopped", "ok"],
    [snapshot({ checkedAt: null, activeIssues: [], unavailableChecks: [] }), "proxyStopped", "unknown"],
    [snapshot({ settings: { ...settings, enabled: false } }), "proxyUnresponsive", "off"],
  ] as const)("%#: %s is %s", (s, kind, want) => expect(check_state(s, kind)).toBe(want));
});

describe("the network form", () => {
  const stored = {
    parentProxy: { kind: "socks5" as const, host: "p.test", port: 1080, username: "u", password: "p" },
    noProxyHosts: ["a.test", "b.test"],
    useBuiltinResolver: true,
    dnsPositiveTtlMax: 120,
    dnsNegativeTtl: 5,
    acceptProxyProtocol: true,
  };

  it("sends back what it was given", () => {
    expect(config_from(form_from(stored))).toEqual({ config: stored });
  });

  it("leaves both credentials out when both are blank, and sends one alone for the engine to judge", () => {
    const f = form_from(stored);
    const none = config_from({ ...f, username: "", password: "" });
    expect("config" in none && none.config.parentProxy).toEqual({ kind: "socks5", host: "p.test", port: 1080 });
    const one = config_from({ ...f, password: "" });
    expect("config" in one && one.config.parentProxy).toMatchObject({ username: "u", password: null });
  });

  it.each([
    [{ port: "99999" }, "port"],
    [{ port: "8.5" }, "port"],
    [{ positiveTtl: "-1" }, "positiveTtl"],
    [{ negativeTtl: "" }, "negativeTtl"],
  ])("refuses %o at %s before asking the engine", (patch, field) => {
    expect(config_from({ ...form_from(stored), ...patch })).toMatchObject({ field });
  });
});
