// A modal dialog over the window: labelled by its title, Escape closes it, Tab stays inside it and
// the focus goes back to where it was when it closes.
import { useId, useLayoutEffect, useRef, type ReactNode } from "react";
import { keep_focus_inside } from "../../components/focus_trap";
import { OptionList } from "../../components/KeyList";
import { useT } from "../../i18n";

// Open dialogs, the topmost last: Escape closes the topmost even when the focus has left it (a
// button that went disabled while the engine answers drops the focus).
const stack: { close(): void }[] = [];

export function Dialog({
  title,
  onClose,
  children,
  className,
  testid,
}: {
  title: ReactNode;
  onClose(): void;
  children: ReactNode;
  className?: string;
  testid?: string;
}) {
  const { t } = useT();
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  const entry = useRef({ close: onClose });
  entry.current.close = onClose;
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
    const usable = (sel: string) => [...(box.current?.querySelectorAll<HTMLElement>(sel) ?? [])].find((el) => !(el as HTMLButtonElement).disabled);
    (usable("[data-autofocus]") ?? usable("input, textarea, select, button:not(.dialog-close)") ?? box.current)?.focus();
    return () => before?.focus?.();
  }, []);
  const on_key = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key === "Tab") keep_focus_inside(e, box.current);
  };
  return (
    <div className="ws-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={id}
        tabIndex={-1}
        className={`ws-dialog ${className ?? ""}`}
        onKeyDown={on_key}
        data-testid={testid}
      >
        <header className="ws-dialog-head">
          <h2 id={id}>{title}</h2>
          <span className="spacer" />
          <button type="button" className="dialog-close" aria-label={t("ws.close")} onClick={onClose} data-testid="dialog-close">
            ×
          </button>
        </header>
        <div className="ws-dialog-body">{children}</div>
      </div>
    </div>
  );
}

// A refusal or a notice where the user acted.
export function Notice({ kind, text, testid }: { kind: "error" | "ok"; text: string | null; testid?: string }) {
  if (!text) return null;
  return (
    <p className={`ws-notice ${kind}`} role={kind === "error" ? "alert" : "status"} data-testid={testid ?? (kind === "error" ? "ws-error" : "ws-ok")}>
      {text}
    </p>
  );
}

// A dialog holding one form: its fields, the engine's refusal under them, then the action and
// Cancel. Enter in a field submits.
export function FormDialog({
  title,
  onClose,
  testid,
  onSubmit,
  submit,
  submitTestid,
  busy,
  error,
  children,
}: {
  title: ReactNode;
  onClose(): void;
  testid: string;
  onSubmit(): void | Promise<void>;
  submit: string;
  submitTestid: string;
  busy: boolean;
  error: string | null;
  children: ReactNode;
}) {
  const { t } = useT();
  return (
    <Dialog title={title} onClose={onClose} testid={testid}>
      <form
        className="ws-form"
        onSubmit={(e) => {
          e.preventDefault();
          void onSubmit();
        }}
      >
        {children}
        <Notice kind="error" text={error} />
        <div className="ws-actions">
          <button type="submit" className="primary" data-testid={submitTestid} disabled={busy}>
            {submit}
          </button>
          <button type="button" onClick={onClose}>
            {t("ws.cancel")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

// The list beside the details of the dialog's tabs, one row for each workspace or scenario: the
// keys pick the row they reach, the shown one is selected.
export function SideList<T extends { id: string }>({
  items,
  label,
  testid,
  row,
  shown,
  pick,
  render,
}: {
  items: readonly T[];
  label: string;
  testid: string;
  row: string;
  shown: T | undefined;
  pick(id: string): void;
  render(item: T): ReactNode;
}) {
  return (
    <OptionList
      items={items}
      label={label}
      itemKey={(x) => x.id}
      className="ws-list"
      testid={testid}
      follow
      stopAtEnds
      isSelected={(x) => x.id === shown?.id}
      onPick={(x) => pick(x.id)}
      optionProps={() => ({ "data-testid": row })}
      render={render}
    />
  );
}
