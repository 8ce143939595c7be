// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { set_shell_client } from "../client/transport";
import { FakeEngine } from "../test/fake_engine";
import {
  dismiss_first_start,
  first_start,
  load_first_start,
  shows_steps,
  step_done,
  trust_ca,
  use_system_proxy,
} from "./first_start";

const fresh = () =>
  first_start.set({
    known: false,
    needed: false,
    trusted: false,
    done: { ca: false, proxy: false },
    dismissed: false,
    busy: null,
    error: null,
  });

describe("the first-start steps", () => {
  afterEach(() => {
    set_shell_client(undefined);
    localStorage.clear();
    fresh();
  });

  const browser = (trusted: boolean | null) => ({ stores: [{ store: "/home/u/.pki/nssdb", trusted }] });
  it.each([
    // system trust, browser stores, remembered, shown
    ["notTrusted", null, {}, true],
    ["trusted", null, {}, true], // the system proxy step is left
    ["trusted", null, { proxy: true }, false],
    ["notTrusted", browser(true), { proxy: true }, false],
    ["notTrusted", browser(null), { proxy: true }, true],
    ["unknown", null, { ca: true, proxy: true }, false],
    ["notTrusted", null, { proxy: true }, true],
    ["notTrusted", null, { dismissed: true }, false],
  ] as const)(
    "with the CA %s, browsers %o and %o remembered, shows the steps: %s",
    async (trust, browsers, remembered, shown) => {
      localStorage.setItem("corvane.firstStart", JSON.stringify(remembered));
      set_shell_client(new FakeEngine({ get_ca_trust_status: () => trust, get_browser_trust_status: () => browsers }));
      await load_first_start();
      expect(shows_steps(first_start.get())).toBe(shown);
    },
  );

  it("keeps a refused step open with the engine's words, remembers a done one, and stays put away", async () => {
    let refuse = true;
    const engine = new FakeEngine({
      get_ca_trust_status: () => "notTrusted",
      get_browser_trust_status: () => null,
      install_ca_certificate: () => {
        if (refuse) throw { type: "certificateError", message: "no certificate store was found" };
        return {};
      },
      configure_system_proxy: () => null,
    });
    set_shell_client(engine);
    await load_first_start();
    expect(await trust_ca()).toBe(false);
    expect(first_start.get().error).toEqual({ step: "ca", text: "Certificate error: no certificate store was found" });
    expect(step_done(first_start.get(), "ca")).toBe(false);
    refuse = false;
    expect(await trust_ca()).toBe(true);
    expect(await use_system_proxy(9090)).toBe(true);
    expect(engine.called("configure_system_proxy")[0]!.args).toEqual({ host: "127.0.0.1", port: 9090 });
    // Both done: still shown (as done) in this window, gone at the next load.
    expect(shows_steps(first_start.get())).toBe(true);
    await load_first_start();
    expect(shows_steps(first_start.get())).toBe(false);

    localStorage.clear();
    await load_first_start();
    dismiss_first_start();
    await load_first_start();
    expect(shows_steps(first_start.get())).toBe(false);
  });
});
