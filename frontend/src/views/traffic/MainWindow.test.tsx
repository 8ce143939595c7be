// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { set_shell_client } from "../../client/transport";
import { FakeEngine } from "../../test/fake_engine";
import { proxy } from "../../stores/proxy";
import { App } from "../App";

function engine(over: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  let running = false;
  let port = 8080;
  return new FakeEngine({
    get_proxy_status: () => ({ isRunning: running, port, allowLan: false }),
    start_proxy: (a) => {
      running = true;
      port = a.port as number;
      return { isRunning: true, port, allowLan: false };
    },
    stop_proxy: () => ((running = false), { isRunning: false, port, allowLan: false }),
    set_proxy_port: (a) => ((port = a.port as number), null),
    get_requests: () => [],
    get_sources: () => [],
    get_client_catalog: () => [],
    get_saved_filters: () => [],
    get_request_markers: () => ({ revision: 0, markers: [] }),
    get_marker_shortcut: () => ({
      enabled: true,
      accelerator: "shift+alt+super+KeyM",
      defaultAccelerator: "shift+alt+super+KeyM",
      registration: "registered",
    }),
    get_health_snapshot: () => ({ revision: 1, checkedAt: 1, activeIssues: [], settings: { enabled: true } }),
    get_sessions: () => [],
    get_appearance_settings: () => ({ trayIconVisible: true, language: "en", themeMode: "dark" }),
    ...over,
  });
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

describe("main window", () => {
  beforeEach(() => proxy.set({ status: null, busy: false, failure: null }));
  afterEach(() => {
    cleanup();
    set_shell_client(undefined);
  });

  it("starts the proxy on the configured port at load", async () => {
    const e = engine();
    set_shell_client(e);
    render(<App search="" />);
    await settle();
    expect(e.called("start_proxy").map((c) => c.args)).toEqual([{ port: 8080, configureSystemProxy: true }]);
    expect(screen.getByTestId("proxy-state").textContent).toContain("Running");
    expect(document.documentElement.dataset.theme).toBe("dark");
  });

  it("names the taken port and starts on the one the user chooses", async () => {
    let first = true;
    const e = engine();
    const start = e.handlers.start_proxy!;
    e.handlers.start_proxy = (a) => {
      if (first) {
        first = false;
        throw { type: "bindFailed", message: "Address already in use (os error 98)" };
      }
      return start(a);
    };
    set_shell_client(e);
    render(<App search="" />);
    await settle();
    const alert = screen.getByTestId("proxy-failure");
    expect(alert.textContent).toContain("port 8080");
    expect(alert.textContent).toContain("Address already in use (os error 98)");
    fireEvent.change(screen.getByTestId("other-port"), { target: { value: "9191" } });
    fireEvent.click(screen.getByTestId("start-on-port"));
    await settle();
    expect(e.called("set_proxy_port").map((c) => c.args)).toEqual([{ port: 9191 }]);
    expect(e.called("start_proxy").at(-1)!.args).toEqual({ port: 9191, configureSystemProxy: true });
    expect(screen.queryByTestId("proxy-failure")).toBeNull();
  });

  it("follows the language and the saved filters the engine announces", async () => {
    const e = engine({
      get_appearance_settings: () => ({ trayIconVisible: true, language: "fr", themeMode: "light" }),
    });
    set_shell_client(e);
    render(<App search="" />);
    await settle();
    expect(screen.getByTestId("proxy-toggle").textContent).toBe("Arrêter");
    act(() =>
      e.emit("saved-filters:updated", [
        {
          id: "f1",
          name: "Errors",
          query: { id: "root", combinator: "and", rules: [], not: false, muted: false },
          createdAt: "",
          updatedAt: "",
        },
      ]),
    );
    fireEvent.click(screen.getByTestId("saved-filters"));
    expect(screen.getByText("Errors")).toBeTruthy();
  });

  it("shows a tool window's own view without starting anything", async () => {
    const e = engine();
    set_shell_client(e);
    render(<App search="?tool=breakpoints&toolWindowId=breakpoints" />);
    await settle();
    expect(screen.getByTestId("breakpoints-panel").textContent).toContain("Breakpoints");
    expect(e.called("start_proxy")).toHaveLength(0);
  });

  it("leaves the filter bar for the list on ArrowDown, and names no saved filter in its own words", async () => {
    set_shell_client(engine());
    render(<App search="" />);
    await settle();
    const input = screen.getByTestId("filter-input");
    input.focus();
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(document.activeElement).toBe(screen.getByTestId("traffic-list"));
    fireEvent.click(screen.getByTestId("saved-filters"));
    expect(screen.getByText("No saved filters.")).toBeTruthy();
  });
});
