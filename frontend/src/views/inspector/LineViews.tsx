// Long bodies as virtual rows: hex for binary bodies, plain lines for text too large for the editor.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useLayoutEffect, useMemo, useRef, useState } from "react";
import { display_lines, hex_bytes_chars, hex_offset_digits, hex_row, hex_row_count, hex_layout } from "./body_format";

const kRowPx = 18;

interface RowsProps {
  count: number;
  render: (i: number) => React.ReactNode;
  label: string;
  testid: string;
  style?: React.CSSProperties;
  // Told the view as it is laid out and as its size changes.
  onMeasure?: (view: HTMLElement) => void;
}

function VirtualRows({ count, render, label, testid, style, onMeasure }: RowsProps) {
  const scroller = useRef<HTMLDivElement>(null);
  // Measured before the first paint, so a narrow view never shows rows cut for a frame.
  const told = useRef(onMeasure);
  told.current = onMeasure;
  const measured = onMeasure !== undefined;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!measured || !el) return;
    const tell = () => told.current?.(el);
    tell();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(tell);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measured]);
  const v = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize: () => kRowPx,
    overscan: 20,
  });
  return (
    <div
      className="line-view"
      ref={scroller}
      tabIndex={0}
      aria-label={label}
      data-testid={testid}
      role="document"
      style={style}
    >
      <div style={{ height: v.getTotalSize(), position: "relative" }}>
        {v.getVirtualItems().map((item) => (
          <div
            key={item.key}
            className="line-row"
            style={{ position: "absolute", top: 0, transform: `translateY(${item.start}px)`, height: kRowPx }}
          >
            {render(item.index)}
          </div>
        ))}
      </div>
    </div>
  );
}

// A monospace family's advance as a share of the font's size, measured once, with 1% to spare for
// the rounding of glyph positions; null where there is no canvas to measure with.
const kAdvances = new Map<string, number>();
function advance_of(family: string): number | null {
  let a = kAdvances.get(family);
  if (a === undefined) {
    const ctx = typeof document === "undefined" ? null : document.createElement("canvas").getContext("2d");
    if (!ctx) return null;
    ctx.font = `100px ${family}`;
    const sample = "0123456789abcdef. ";
    a = (ctx.measureText(sample.repeat(4)).width / (sample.length * 4) / 100) * 1.01;
    if (!(a > 0)) return null;
    kAdvances.set(family, a);
  }
  return a;
}

// A row is sized to the view's width: the font is the size that holds its characters (offset, bytes
// and their ASCII), from 8 to 12 px. Where sixteen bytes do not fit at 8 px, a row holds eight, then
// four. The view and its font are measured rather than the style sheet's container units used:
// those count the width a scrollbar takes.
export function HexView({ bytes, label }: { bytes: Uint8Array; label: string }) {
  const digits = hex_offset_digits(bytes.length);
  const [room, set_room] = useState<{ width: number; advance?: number } | null>(null);
  const { width, font } = hex_layout(room?.width ?? null, digits, room?.advance);
  return (
    <VirtualRows
      count={hex_row_count(bytes.length, width)}
      label={label}
      testid="hex-view"
      onMeasure={(view) =>
        set_room({ width: view.clientWidth, advance: advance_of(getComputedStyle(view).fontFamily) ?? undefined })
      }
      style={
        {
          "--hex-font": `${font}px`,
          "--hex-bytes": hex_bytes_chars(width),
        } as React.CSSProperties
      }
      render={(i) => {
        const r = hex_row(bytes, i, digits, width);
        return (
          <>
            <span className="hex-offset">{r.offset}</span>
            <span className="hex-bytes">{r.hex}</span>
            <span className="hex-ascii">{r.ascii}</span>
          </>
        );
      }}
    />
  );
}

export function BigTextView({ text, label, term }: { text: string; label: string; term: string }) {
  const lines = useMemo(() => display_lines(text), [text]);
  const lower = term.toLowerCase();
  return (
    <VirtualRows
      count={lines.length}
      label={label}
      testid="big-text-view"
      render={(i) => {
        const line = lines[i]!;
        if (!lower || !line.toLowerCase().includes(lower)) return line;
        const parts: React.ReactNode[] = [];
        const l = line.toLowerCase();
        let at = 0;
        for (let k = l.indexOf(lower); k >= 0; k = l.indexOf(lower, at)) {
          parts.push(
            line.slice(at, k),
            <mark key={k} className="body-hit">
              {line.slice(k, k + lower.length)}
            </mark>,
          );
          at = k + lower.length;
        }
        parts.push(line.slice(at));
        return parts;
      }}
    />
  );
}
