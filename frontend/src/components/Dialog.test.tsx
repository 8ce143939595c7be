// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { KeyHelp } from "../views/traffic/KeyHelp";
import { Dialog, type DialogProps } from "./Dialog";

afterEach(cleanup);

// A button that opens the dialog, as the page's own openers do.
function Opener(props: Partial<DialogProps> & { onClose(): void }) {
  const [open, set_open] = useState(false);
  return (
    <>
      <button type="button" onClick={() => set_open(true)}>
        open
      </button>
      {open && (
        <Dialog
          title="Export"
          backdropClassName="backdrop"
          className="box"
          closeLabel="Close"
          closeTestid="close"
          testid="dialog"
          {...props}
          onClose={() => {
            props.onClose();
            set_open(false);
          }}
        >
          <input aria-label="name" />
          <button type="button" data-autofocus>
            save
          </button>
        </Dialog>
      )}
    </>
  );
}

const open_it = (props: Partial<DialogProps> = {}) => {
  const onClose = vi.fn();
  render(<Opener {...props} onClose={onClose} />);
  const opener = screen.getByText("open");
  opener.focus();
  fireEvent.click(opener);
  return { onClose, opener, dialog: screen.getByRole("dialog", { name: "Export" }) };
};

describe("a dialog", () => {
  it.each([
    ["the dialog itself without a choice", undefined, (dialog: HTMLElement) => dialog],
    [
      "the first selector that finds a usable element",
      ["select", "[data-autofocus]", "input"],
      () => screen.getByText("save"),
    ],
  ])("takes the focus at %s, and Escape gives it back to the opener", (_, focusFirst, focused) => {
    const { onClose, opener, dialog } = open_it(focusFirst ? { focusFirst } : {});
    expect(document.activeElement).toBe(focused(dialog));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("keeps Tab and Shift+Tab inside, from its first control, its last and itself", () => {
    const { dialog } = open_it();
    const close = screen.getByTestId("close");
    const save = screen.getByText("save");
    fireEvent.keyDown(dialog, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(save);
    fireEvent.keyDown(save, { key: "Tab" });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(close, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(save);
  });

  it("closes by its own keys and its backdrop only where asked, and keeps the window's keys when it owns them", () => {
    const window_keys = vi.fn();
    window.addEventListener("keydown", window_keys);
    try {
      const owned = open_it({ closeKeys: ["F1"], ownsKeys: true, closeOnBackdrop: false });
      fireEvent.keyDown(owned.dialog, { key: "a" });
      fireEvent.mouseDown(owned.dialog.parentElement!);
      expect(owned.onClose).not.toHaveBeenCalled();
      fireEvent.keyDown(owned.dialog, { key: "F1" });
      expect(owned.onClose).toHaveBeenCalledTimes(1);
      expect(window_keys).not.toHaveBeenCalled();
      cleanup();

      const plain = open_it();
      fireEvent.keyDown(plain.dialog, { key: "F1" });
      expect(plain.onClose).not.toHaveBeenCalled();
      expect(window_keys).toHaveBeenCalled();
      fireEvent.mouseDown(plain.dialog.parentElement!);
      expect(plain.onClose).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener("keydown", window_keys);
    }
  });
});

describe("the keys' help", () => {
  // It takes the focus itself: Shift+Tab from there went to the window behind.
  it("keeps Shift+Tab from itself inside", () => {
    render(<KeyHelp onClose={() => {}} />);
    const help = screen.getByRole("dialog", { name: "Keyboard" });
    expect(document.activeElement).toBe(help);
    fireEvent.keyDown(help, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(screen.getByTestId("key-help-close"));
  });
});
