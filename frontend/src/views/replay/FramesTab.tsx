// The frames of a WebSocket exchange, oldest first, live; a virtual list (a socket can carry
// thousands) and the picked frame's payload as text or hex.
import { useEffect, useRef, useState } from "react";
import type { WebSocketFrame } from "../../client/generated";
import { KeyList } from "../../components/KeyList";
import { format_size, format_time, parse_timestamp } from "../../components/format";
import { useT } from "../../i18n";
import { frames } from "../../stores/frames";
import { useStore } from "../../stores/store";
import type { Row } from "../../stores/traffic";
import { ensure_frames_connected } from "./connect";
import { hex_dump, utf8_or_null } from "./bytes";
import "./replay.css";

const kRowPx = 24;

export function is_websocket(row: Row): boolean {
  return row.status === 101 || /^wss?$/i.test(row.scheme);
}

function Payload({ frame }: { frame: WebSocketFrame }) {
  const { t } = useT();
  const text = frame.payload ? utf8_or_null(frame.payload) : null;
  const [as_hex, set_hex] = useState(frame.opcode === "binary" || text === null);
  useEffect(() => set_hex(frame.opcode === "binary" || text === null), [frame.seq, frame.opcode, text]);
  if (!frame.payload) return <p className="muted">{t("frames.noPayload")}</p>;
  return (
    <div className="frame-payload" data-testid="frame-payload">
      <div className="seg" role="radiogroup" aria-label={t("frames.payload")}>
        <button
          type="button"
          role="radio"
          aria-checked={!as_hex}
          disabled={text === null}
          onClick={() => set_hex(false)}
        >
          {t("frames.text")}
        </button>
        <button type="button" role="radio" aria-checked={as_hex} onClick={() => set_hex(true)}>
          {t("frames.hex")}
        </button>
      </div>
      {frame.truncated && <p className="muted">{t("frames.truncated", { size: format_size(frame.payload.length) })}</p>}
      <pre className="code" tabIndex={0}>
        {as_hex ? hex_dump(frame.payload) : text}
      </pre>
    </div>
  );
}

export function FramesTab({ row }: { row: Row }) {
  const { t } = useT();
  const s = useStore(frames);
  const list = s.by_id.get(row.id);
  const error = s.errors.get(row.id);
  const [picked, set_picked] = useState<number | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  // Keep following the newest frame while the user is at the bottom.
  const follow = useRef(true);

  useEffect(() => {
    void ensure_frames_connected().then(() => frames.load(row.id));
    set_picked(null);
    follow.current = true;
  }, [row.id]);

  const count = list?.length ?? 0;
  useEffect(() => {
    const el = scroller.current;
    if (follow.current && count > 0 && el) el.scrollTop = el.scrollHeight;
  }, [count]);

  if (error)
    return (
      <p role="alert" className="error">
        {t("frames.error", { message: error })}
      </p>
    );
  if (!list) return <p className="muted">{t("frames.loading")}</p>;

  const frame = picked === null ? undefined : list.find((f) => f.seq === picked);

  return (
    <div className="frames" data-testid="frames">
      <div className="frames-head">
        <span data-testid="frame-count">{t("frames.count", { count: list.length })}</span>
      </div>
      {list.length === 0 ? (
        <p className="muted">{t("frames.none")}</p>
      ) : (
        <>
          <div className="frames-cols" aria-hidden="true">
            <span title={t("frames.direction")}>⇅</span>
            <span>{t("frames.opcode")}</span>
            <span>{t("frames.size")}</span>
            <span>{t("frames.time")}</span>
            <span>{t("frames.payload")}</span>
          </div>
          <KeyList
            items={list}
            label={t("frames.label")}
            itemKey={(f) => f.seq}
            className="frames-list"
            rowHeight={kRowPx}
            overscan={8}
            page={10}
            follow
            scrollRef={scroller}
            isSelected={(f) => f.seq === picked}
            onPick={(f) => set_picked(f.seq)}
            optionId={(f) => `frame-${f.seq}`}
            optionProps={(f) => ({
              className: `frame-row ${f.direction} ${f.seq === picked ? "picked" : ""}`,
              "data-testid": "frame-row",
            })}
            onScroll={(e) => {
              const el = e.currentTarget;
              follow.current = el.scrollTop + el.clientHeight >= el.scrollHeight - kRowPx;
            }}
            render={(f) => {
              const text = f.payload ? utf8_or_null(f.payload) : null;
              const preview = f.payload ? (text ?? hex_dump(f.payload.slice(0, 24)).slice(10, 80)) : "";
              return (
                <>
                  <span
                    className="f-dir"
                    title={f.direction === "client-to-server" ? t("frames.sent") : t("frames.received")}
                  >
                    <span aria-hidden="true">{f.direction === "client-to-server" ? "↑" : "↓"}</span>
                    <span className="sr-only">
                      {f.direction === "client-to-server" ? t("frames.sent") : t("frames.received")}
                    </span>
                  </span>
                  <span className="f-op">
                    {f.opcode}
                    {f.compressed ? ` · ${t("frames.compressed")}` : ""}
                    {!f.fin ? ` · ${t("frames.partial")}` : ""}
                  </span>
                  <span className="f-size">{format_size(f.payloadSize)}</span>
                  <span className="f-time">{format_time(parse_timestamp(f.timestamp))}</span>
                  <span className="f-preview">{preview.replace(/\s+/g, " ").slice(0, 200)}</span>
                </>
              );
            }}
          />
          {frame ? <Payload frame={frame} /> : <p className="muted">{t("frames.pick")}</p>}
        </>
      )}
    </div>
  );
}
