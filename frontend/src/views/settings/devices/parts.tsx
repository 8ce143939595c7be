// Small components the HTTPS, devices and MCP pages share: a titled block, a line of result text, and
// a button that first says what it will do and acts only when that is confirmed.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ConfirmBox } from "../../../components/ConfirmBox";
import { useT } from "../../../i18n";

export function Block({
  title,
  hint,
  children,
  testid,
}: {
  title: string;
  hint?: ReactNode;
  children: ReactNode;
  testid?: string;
}) {
  return (
    <section className="dev-block" aria-label={title} data-testid={testid}>
      <h3 className="dev-block-title">{title}</h3>
      {hint && <p className="muted dev-hint">{hint}</p>}
      {children}
    </section>
  );
}

export function Result({ ok, text, testid }: { ok: boolean; text: string | null | undefined; testid?: string }) {
  if (!text) return null;
  return (
    <p className={ok ? "dev-ok" : "dev-error"} role={ok ? "status" : "alert"} data-testid={testid}>
      {text}
    </p>
  );
}

// The first click shows what the action does; "Go ahead" runs it, Escape or "Cancel" drops it.
export function ConfirmButton({
  label,
  explain,
  confirm,
  onConfirm,
  disabled,
  danger,
  testid,
}: {
  label: string;
  explain: string;
  confirm?: string;
  onConfirm: () => void;
  disabled?: boolean;
  danger?: boolean;
  testid: string;
}) {
  const { t } = useT();
  const [asking, set_asking] = useState(false);
  const back = useRef<HTMLButtonElement>(null);
  const cancel = () => {
    set_asking(false);
    requestAnimationFrame(() => back.current?.focus());
  };
  if (!asking)
    return (
      <button
        type="button"
        ref={back}
        disabled={disabled}
        onClick={() => set_asking(true)}
        data-testid={testid}
        className={danger ? "danger" : undefined}
      >
        {label}
      </button>
    );
  return (
    <ConfirmBox
      className="dev-confirm"
      role="group"
      label={label}
      testid={`${testid}-confirm`}
      yes={{
        text: confirm ?? t("dev.goAhead"),
        className: danger ? "danger" : "primary",
        onClick: () => {
          set_asking(false);
          onConfirm();
        },
        testid: `${testid}-go`,
      }}
      no={{ text: t("dev.cancel"), onClick: cancel }}
    >
      <p>{explain}</p>
    </ConfirmBox>
  );
}

// Subscribes while mounted; `connect` answers its unsubscribe.
export function useConnect(connect: () => Promise<() => void>, on_error?: (e: unknown) => void): void {
  useEffect(() => {
    let off: (() => void) | undefined;
    let gone = false;
    connect().then(
      (o) => (gone ? o() : (off = o)),
      (e) => on_error?.(e),
    );
    return () => {
      gone = true;
      off?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
