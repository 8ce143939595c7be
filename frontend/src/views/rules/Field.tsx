// The rule forms' labelled field: its label, hint and the fault shown under it.
import { useState, type ReactNode } from "react";

let field_seq = 0;

// When the engine or the form refuses the value, the fault stands under the field.
export function Field({
  label,
  hint,
  fault,
  children,
}: {
  label: string;
  hint?: string;
  fault?: string | undefined;
  children(id: string): ReactNode;
}) {
  const [id] = useState(() => `rule-field-${++field_seq}`);
  return (
    <div className={fault ? "rule-field has-fault" : "rule-field"}>
      <label htmlFor={id}>{label}</label>
      {children(id)}
      {fault ? (
        <span className="rule-fault" role="alert" data-testid="field-fault">
          {fault}
        </span>
      ) : hint ? (
        <span className="muted rule-hint">{hint}</span>
      ) : null}
    </div>
  );
}
