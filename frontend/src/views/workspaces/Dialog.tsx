// The workspaces' dialogs: the shared modal in their look, its first field taking the focus.
import type { ReactNode } from "react";
import { Dialog as Modal } from "../../components/Dialog";
import { OptionList } from "../../components/KeyList";
import { useT } from "../../i18n";

const kFocusFirst = ["[data-autofocus]", "input, textarea, select, button:not(.dialog-close)"];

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
  return (
    <Modal
      title={title}
      onClose={onClose}
      backdropClassName="ws-backdrop"
      className={`ws-dialog ${className ?? ""}`}
      headClassName="ws-dialog-head"
      closeLabel={t("ws.close")}
      closeClassName="dialog-close"
      closeTestid="dialog-close"
      testid={testid}
      focusFirst={kFocusFirst}
    >
      <div className="ws-dialog-body">{children}</div>
    </Modal>
  );
}

// A refusal or a notice where the user acted.
export function Notice({ kind, text, testid }: { kind: "error" | "ok"; text: string | null; testid?: string }) {
  if (!text) return null;
  return (
    <p
      className={`ws-notice ${kind}`}
      role={kind === "error" ? "alert" : "status"}
      data-testid={testid ?? (kind === "error" ? "ws-error" : "ws-ok")}
    >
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
