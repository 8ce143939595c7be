// An inline question before a destructive step: the dangerous answer has focus first, Escape or
// the other answer drops it without letting the key reach the panel around it.
import type { ReactNode } from "react";

export function ConfirmBox({
  label,
  question,
  yes,
  no,
  onYes,
  onNo,
  testid,
  yesTestid,
}: {
  label: string;
  question: ReactNode;
  yes: string;
  no: string;
  onYes: () => void;
  onNo: () => void;
  testid: string;
  yesTestid: string;
}) {
  return (
    <div
      className="confirm"
      role="alertdialog"
      aria-label={label}
      data-testid={testid}
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        onNo();
      }}
    >
      <p>{question}</p>
      <div className="row-buttons">
        <button type="button" className="danger" autoFocus onClick={onYes} data-testid={yesTestid}>
          {yes}
        </button>
        <button type="button" onClick={onNo}>
          {no}
        </button>
      </div>
    </div>
  );
}
