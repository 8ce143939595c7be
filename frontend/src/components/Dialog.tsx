// A modal dialog over the window: labelled by its title, Escape closes it, Tab stays inside it and
// the focus goes back to where it was when it closes. Each use brings its own look by its classes.
import { useId, useLayoutEffect, useRef, type ReactNode } from "react";
import { keep_focus_inside } from "./focus_trap";

// Open dialogs, the topmost last: Escape closes the topmost even when the focus has left it (a
// button that went disabled while the engine answers drops the focus).
const stack: { close(): void }[] = [];

export interface DialogProps {
  title: ReactNode;
  onClose(): void;
  children: ReactNode;
  backdropClassName: string;
  className: string;
  headClassName?: string;
  // The close button in the head: its words for assistive technology, its mark and its test id.
  closeLabel: string;
  closeMark?: string;
  closeClassName?: string;
  closeTestid: string;
  testid?: string;
  backdropTestid?: string;
  // Where the focus goes first: the first usable element of the first selector that finds one;
  // without one, the dialog itself.
  focusFirst?: readonly string[];
  // Keys that close it besides Escape.
  closeKeys?: readonly string[];
  // The window's own keys stay behind it while it is open.
  ownsKeys?: boolean;
  // A press on the backdrop closes it.
  closeOnBackdrop?: boolean;
}

export function Dialog({
  title,
  onClose,
  children,
  backdropClassName,
  className,
  headClassName,
  closeLabel,
  closeMark = "×",
  closeClassName,
  closeTestid,
  testid,
  backdropTestid,
  focusFirst = [],
  closeKeys = [],
  ownsKeys = false,
  closeOnBackdrop = true,
}: DialogProps) {
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  const entry = useRef({ close: onClose });
  entry.current.close = onClose;
  const first = useRef(focusFirst);
  // Both before the first paint: a key pressed the moment the dialog shows is already its own (an
  // Escape then closes this dialog, not the panel behind it).
  useLayoutEffect(() => {
    const me = entry.current;
    stack.push(me);
    const on_escape = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || stack[stack.length - 1] !== me || box.current?.contains(e.target as Node)) return;
      e.preventDefault();
      me.close();
    };
    window.addEventListener("keydown", on_escape);
    return () => {
      window.removeEventListener("keydown", on_escape);
      stack.splice(stack.indexOf(me), 1);
    };
  }, []);
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const usable = (sel: string) =>
      [...(box.current?.querySelectorAll<HTMLElement>(sel) ?? [])].find((el) => !(el as HTMLButtonElement).disabled);
    let target: HTMLElement | null | undefined;
    for (const sel of first.current) if ((target = usable(sel))) break;
    (target ?? box.current)?.focus();
    return () => before?.focus?.();
  }, []);
  const on_key = (e: React.KeyboardEvent) => {
    if (ownsKeys) e.stopPropagation();
    if (e.key === "Escape" || closeKeys.includes(e.key)) {
      e.preventDefault();
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key === "Tab") keep_focus_inside(e, box.current);
  };
  return (
    <div
      className={backdropClassName}
      data-testid={backdropTestid}
      onMouseDown={(e) => closeOnBackdrop && e.target === e.currentTarget && onClose()}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={id}
        tabIndex={-1}
        className={className}
        onKeyDown={on_key}
        data-testid={testid}
      >
        <header className={headClassName}>
          <h2 id={id}>{title}</h2>
          <span className="spacer" />
          <button
            type="button"
            className={closeClassName}
            aria-label={closeLabel}
            onClick={onClose}
            data-testid={closeTestid}
          >
            {closeMark}
          </button>
        </header>
        {children}
      </div>
    </div>
  );
}
