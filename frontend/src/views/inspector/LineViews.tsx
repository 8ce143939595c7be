// Long bodies as virtual rows: hex for binary bodies, plain lines for text too large for the editor.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useMemo, useRef } from "react";
import { display_lines, hex_offset_digits, hex_row, hex_row_count } from "./body_format";

const kRowPx = 18;

interface RowsProps {
  count: number;
  render: (i: number) => React.ReactNode;
  label: string;
  testid: string;
  style?: React.CSSProperties;
}

function VirtualRows({ count, render, label, testid, style }: RowsProps) {
  const scroller = useRef<HTMLDivElement>(null);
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

// A row is sized to the view's width: its characters (offset, sixteen bytes and their ASCII) are
// told to the style sheet, which picks the font size that holds them.
export function HexView({ bytes, label }: { bytes: Uint8Array; label: string }) {
  const digits = hex_offset_digits(bytes.length);
  return (
    <VirtualRows
      count={hex_row_count(bytes.length)}
      label={label}
      testid="hex-view"
      style={{ "--hex-offset": digits } as React.CSSProperties}
      render={(i) => {
        const r = hex_row(bytes, i, digits);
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
