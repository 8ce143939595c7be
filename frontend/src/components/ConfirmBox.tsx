// An inline question before a step that cannot be taken back: the question, the answer that acts
// and the one that drops it. One of them has focus first; Escape drops the question without
// letting the key reach the panel around it.
import type { ReactNode } from "react";

export interface ConfirmAnswer {
  text: string;
  onClick: () => void;
  testid?: string;
  className?: string;
  disabled?: boolean;
}

export interface ConfirmBoxProps {
  // The question's own markup, with any ids the labelling names.
  children: ReactNode;
  yes: ConfirmAnswer;
  no: ConfirmAnswer;
  testid: string;
  role?: "alertdialog" | "group";
  label?: string;
  labelledBy?: string;
  describedBy?: string;
  className?: string;
  // The answer that has focus when the question shows.
  focus?: "yes" | "no";
  noFirst?: boolean;
  // The answers' row; without it they sit beside the question.
  rowClassName?: string;
}

function Answer({ answer, focus }: { answer: ConfirmAnswer; focus: boolean }) {
  return (
    <button
      type="button"
      className={answer.className}
      autoFocus={focus}
      disabled={answer.disabled}
      onClick={answer.onClick}
      data-testid={answer.testid}
    >
      {answer.text}
    </button>
  );
}

export function ConfirmBox({
  children,
  yes,
  no,
  testid,
  role = "alertdialog",
  label,
  labelledBy,
  describedBy,
  className,
  focus = "yes",
  noFirst = false,
  rowClassName,
}: ConfirmBoxProps) {
  const answers = [
    <Answer key="yes" answer={yes} focus={focus === "yes"} />,
    <Answer key="no" answer={no} focus={focus === "no"} />,
  ];
  if (noFirst) answers.reverse();
  return (
    <div
      className={className}
      role={role}
      aria-label={label}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      data-testid={testid}
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        no.onClick();
      }}
    >
      {children}
      {rowClassName === undefined ? answers : <div className={rowClassName}>{answers}</div>}
    </div>
  );
}
