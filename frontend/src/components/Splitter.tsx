// A bar between two regions that shares the room between them: dragged with the pointer, moved
// with the arrow keys (Shift for larger steps), back to the default on a double click or Home.
// `size` is the region's on the far side of the bar (right of a vertical bar, below a horizontal
// one), so dragging towards that region makes it smaller.
export interface SplitterProps {
  orientation: "vertical" | "horizontal";
  size: number;
  min: number;
  max: number;
  label: string;
  onResize(size: number): void;
  onReset(): void;
  testid?: string;
}

export function Splitter({ orientation, size, min, max, label, onResize, onReset, testid }: SplitterProps) {
  const vertical = orientation === "vertical";
  const clamp = (v: number) => Math.max(min, Math.min(max, Math.round(v)));
  const start = (e: React.PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const from = vertical ? e.clientX : e.clientY;
    const size0 = size;
    const move = (ev: PointerEvent) => onResize(clamp(size0 - ((vertical ? ev.clientX : ev.clientY) - from)));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      document.body.classList.remove("resizing");
    };
    document.body.classList.add("resizing");
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const on_key = (e: React.KeyboardEvent) => {
    const step = e.shiftKey ? 60 : 12;
    // The arrow towards the far region shrinks it.
    const grow: Record<string, number> = vertical
      ? { ArrowLeft: step, ArrowRight: -step }
      : { ArrowUp: step, ArrowDown: -step };
    const delta = grow[e.key];
    if (delta !== undefined) onResize(clamp(size + delta));
    else if (e.key === "Home") onReset();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div
      role="separator"
      aria-orientation={orientation}
      aria-label={label}
      aria-valuenow={size}
      aria-valuemin={min}
      aria-valuemax={max}
      tabIndex={0}
      className={`splitter ${orientation}`}
      onPointerDown={start}
      onDoubleClick={onReset}
      onKeyDown={on_key}
      data-testid={testid}
    />
  );
}
