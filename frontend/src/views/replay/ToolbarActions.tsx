// The toolbar's "Compare" and "Export HAR", with their keys, and what they answer in words.
import { useEffect, useRef, useState } from "react";
import { EngineError } from "../../client";
import { useT, type T } from "../../i18n";
import { diff, diff_error_text, ensure_diff_connected } from "../../stores/diff";
import { selection } from "../../stores/selection";
import { dismiss, notify } from "../../stores/notices";
import { useStore } from "../../stores/store";
import { traffic } from "../../stores/traffic";
import { Menu } from "../../components/Menu";
import { key_matches } from "../../components/keys";
import {
  ask_save_path,
  count_left_out,
  default_har_name,
  export_har,
  har_export_ids,
  load_sanitize,
  save_sanitize,
} from "./har_export";
import "./replay.css";

export const kReplayKeys = { compare: "Control+Shift+D", exportHar: "Control+Shift+E" } as const;

type Notice = { kind: "ok" | "error"; text: string } | null;

// The answers go to a toast: a notice in the toolbar would wrap it onto a second row.
function set_notice(n: Notice): void {
  if (n === null) dismiss("har");
  else notify({ slot: "har", testid: "replay-notice", ...n });
}

// The selected exchanges join the comparison, which opens; a refusal is said in a toast.
export async function compare_selected(t: T, open_diff: () => void): Promise<void> {
  const ids = [...selection.get().selected];
  if (ids.length === 0) return;
  set_notice(null);
  if (await diff.add(ids)) open_diff();
  else {
    const e = diff.get().error;
    if (e) set_notice({ kind: "error", text: diff_error_text(t, e) });
  }
}

export function ToolbarActions({ onOpenDiff }: { onOpenDiff: () => void }) {
  const { t, language } = useT();
  const selected = useStore(selection).selected.size;
  const pool = useStore(diff);
  const [exporting, set_exporting] = useState(false);
  const [sanitize, set_sanitize] = useState(load_sanitize);

  useEffect(ensure_diff_connected, []);

  const compare = () => compare_selected(t, onOpenDiff);

  const export_now = async () => {
    if (exporting) return;
    const ids = har_export_ids();
    if (ids.length === 0) return set_notice({ kind: "error", text: t("har.none") });
    set_exporting(true);
    set_notice(null);
    try {
      // The list can show exchanges the engine has dropped since; those cannot be written.
      const held = await traffic.check_held();
      const kept = held ? ids.filter((id) => held.has(id)) : ids;
      const n = (x: number) => x.toLocaleString(language);
      if (kept.length === 0) return set_notice({ kind: "error", text: t("har.noneHeld", { count: n(ids.length) }) });
      const path = await ask_save_path({
        title: t("har.dialogTitle"),
        defaultPath: default_har_name(),
        filters: [{ name: t("har.filterName"), extensions: ["har"] }],
      });
      if (path === null) return;
      const count = await export_har(kept, path, sanitize);
      // What hiding sensitive data left out of the file, counted from the exchanges exported; a
      // count that cannot be had (or a failed reading) leaves the notice without a number.
      let hidden = "";
      if (sanitize && count > 0) {
        const left_out = await count_left_out(kept).catch(() => null);
        hidden = ` ${left_out === null ? t("har.sanitized") : left_out === 0 ? t("har.sanitizedNone") : t("har.sanitizedCount", { count: n(left_out) })}`;
      }
      if (count === 0) set_notice({ kind: "error", text: t("har.noneHeld", { count: n(ids.length) }) });
      else if (count < ids.length)
        set_notice({ kind: "ok", text: t("har.donePart", { count: n(count), chosen: n(ids.length), path }) + hidden });
      else set_notice({ kind: "ok", text: t("har.done", { count: n(count), path }) + hidden });
    } catch (e) {
      set_notice({
        kind: "error",
        text: t("har.error", { message: EngineError.from("export_requests_har", e).message }),
      });
    } finally {
      set_exporting(false);
    }
  };

  // The latest handlers, for the window's key listener registered once.
  const handlers = useRef({ compare, export_now });
  handlers.current = { compare, export_now };
  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      if (key_matches(e, kReplayKeys.compare)) {
        e.preventDefault();
        void handlers.current.compare();
      } else if (key_matches(e, kReplayKeys.exportHar)) {
        e.preventDefault();
        void handlers.current.export_now();
      }
    };
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  }, []);

  return (
    <>
      <button
        type="button"
        onClick={() => void compare()}
        disabled={selected === 0 || pool.busy}
        title={`${t("replay.compareHint")} (${kReplayKeys.compare})`}
        aria-keyshortcuts={kReplayKeys.compare}
        data-testid="compare"
      >
        {t("replay.compare")}
        {pool.pool.entries.length > 0 && <span className="count-badge">{pool.pool.entries.length}</span>}
      </button>
      <button
        type="button"
        onClick={() => void export_now()}
        disabled={exporting}
        title={`${t("replay.exportHarHint")}${sanitize ? ` — ${t("har.sanitizeOn")}` : ""} (${kReplayKeys.exportHar})`}
        aria-keyshortcuts={kReplayKeys.exportHar}
        data-testid="export-har"
      >
        {t("replay.exportHar")}
      </button>
      <Menu
        label={<span aria-hidden="true">▾</span>}
        title={t("har.options")}
        className="har-options"
        testid="export-har-options"
      >
        {() => (
          <button
            type="button"
            role="menuitemcheckbox"
            aria-checked={sanitize}
            title={t("har.sanitizeHint")}
            onClick={() => {
              set_sanitize(!sanitize);
              save_sanitize(!sanitize);
            }}
            data-testid="export-har-sanitize"
          >
            {t("har.sanitize")}
          </button>
        )}
      </Menu>
    </>
  );
}
