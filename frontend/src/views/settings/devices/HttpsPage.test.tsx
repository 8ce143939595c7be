// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { set_shell_client } from "../../../client/transport";
import { FakeEngine } from "../../../test/fake_engine";
import { PassthroughBlock } from "./HttpsPage";

afterEach(cleanup);

it("keeps the pass-through text typed while a save was out, with its Save still on", async () => {
  let answer = () => {};
  const engine = new FakeEngine({
    get_tls_passthrough_hosts: () => [],
    set_tls_passthrough_hosts: (a) =>
      new Promise((resolve) => {
        answer = () => resolve(a.hosts);
      }),
  });
  set_shell_client(engine);
  render(<PassthroughBlock />);
  const input = screen.getByTestId("passthrough-input") as HTMLTextAreaElement;
  const save = screen.getByTestId("passthrough-save") as HTMLButtonElement;
  fireEvent.change(input, { target: { value: "a.test" } });
  fireEvent.click(save);
  fireEvent.change(input, { target: { value: "bad host!" } });
  await act(async () => answer());
  expect(input.value).toBe("bad host!");
  expect(save.disabled).toBe(false);
  // A save that nothing overtook clears the field back to the engine's list.
  fireEvent.change(input, { target: { value: "b.test" } });
  fireEvent.click(save);
  await act(async () => answer());
  expect(input.value).toBe("b.test");
  expect(save.disabled).toBe(true);
});
