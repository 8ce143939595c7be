// Traffic sessions kept on disk: the list, the open session's actions (rename, record again, stop,
// HAR export, delete), its exchanges as they are written, and the picked exchange in the inspector.
import { useEffect, useMemo, useRef, useState } from "react";
import { EngineError } from "../../client";
import type { SessionScope, SessionSummary } from "../../client/generated";
import { KeyList } from "../../components/KeyList";
import { useT, type T } from "../../i18n";
import { DetailsStore } from "../../stores/details";
import { selection } from "../../stores/selection";
import { sessions, stored_row } from "../../stores/sessions";
import { useStore } from "../../stores/store";
import { Inspector } from "../inspector/Inspector";
import { ask_save_path } from "../replay/har_export";
import { ConfirmBox } from "../../components/ConfirmBox";
import { NewSessionForm } from "./NewSessionForm";
import { kStoredColumns, StoredList, type StoredColumn } from "./StoredList";
import { har_file_name, sessions_ui } from "./ui";

const session_details = new DetailsStore(undefined, {
  preview: "get_session_request_details_preview",
  origin: "session",
});

const kEntryColumns: StoredColumn[] = [
  { key: "seq", label: "entries.seq", width: "44px", align: "end", text: (r) => String(r.seq) },
  ...kStoredColumns,
];

export function scope_words(t: T, scope: SessionScope): string {
  switch (scope.kind) {
    case "host":
      return t("sess.scope.host", { host: scope.host });
    case "app":
      return t("sess.scope.app", { name: scope.name });
    default:
      return t(`sess.scope.${scope.kind}`);
  }
}

function local_time(text: string, language: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  // Today's times need no date.
  return d.toDateString() === new Date().toDateString() ? d.toLocaleTimeString(language) : d.toLocaleString(language);
}

function StoppedNotice() {
  const { t } = useT();
  const stopped = useStore(sessions).stopped;
  // A stop the user asked for shows in the list already; the others are told in words.
  if (!stopped || stopped.reason === "stopped") return null;
  return (
    <div className="session-notice" role="status" data-testid="recording-stopped">
      <span>
        {t(`stopped.${stopped.reason}`, { name: stopped.name ?? t("stopped.unnamed"), count: stopped.requestCount })}
      </span>
      <button type="button" onClick={() => sessions.dismiss_stopped()}>
        {t("stopped.dismiss")}
      </button>
    </div>
  );
}

function SessionActions({ session, count }: { session: SessionSummary; count: number }) {
  const { t, language } = useT();
  const [renaming, set_renaming] = useState<string | null>(null);
  const [asking, set_asking] = useState(false);
  const [record_menu, set_record_menu] = useState(false);
  const [include, set_include] = useState(false);
  const [replace, set_replace] = useState(false);
  const [sanitize, set_sanitize] = useState(true);
  const [notice, set_notice] = useState<{ text: string; failed: boolean } | null>(null);
  const rename_input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    set_renaming(null);
    set_asking(false);
    set_record_menu(false);
    set_notice(null);
  }, [session.id]);
  const is_renaming = renaming !== null;
  useEffect(() => {
    if (is_renaming) rename_input.current?.focus();
  }, [is_renaming]);

  const act = async (command: string, run: () => Promise<unknown>, done?: (value: unknown) => string | null) => {
    try {
      const value = await run();
      const text = done?.(value) ?? null;
      set_notice(text ? { text, failed: false } : null);
      return true;
    } catch (e) {
      set_notice({ text: EngineError.from(command, e).message, failed: true });
      return false;
    }
  };

  const rename = async () => {
    if (renaming === null) return;
    if (await act("rename_session", () => sessions.rename(session.id, renaming))) set_renaming(null);
  };

  const export_har = async () => {
    let path: string | null;
    try {
      path = await ask_save_path({
        title: t("act.exportTitle"),
        defaultPath: har_file_name(session.name),
        filters: [{ name: t("act.harFiles"), extensions: ["har"] }],
      });
    } catch (e) {
      set_notice({
        text: t("act.exportFailed", { message: EngineError.from("plugin:dialog|save", e).message }),
        failed: true,
      });
      return;
    }
    if (!path) return;
    const chosen = path;
    try {
      const n = await sessions.export_har(session.id, chosen, sanitize);
      set_notice({ text: t("act.exported", { count: n, path: chosen }), failed: false });
    } catch (e) {
      set_notice({
        text: t("act.exportFailed", { message: EngineError.from("export_session_har", e).message }),
        failed: true,
      });
    }
  };

  const recording = !!session.recording;
  return (
    <div className="session-actions" data-testid="session-actions">
      {renaming === null ? (
        <h3 className="session-title" data-testid="session-title">
          {session.name}
          {recording && <span className="rec-badge">{t("sess.recordingBadge")}</span>}
        </h3>
      ) : (
        <form
          className="rename"
          onSubmit={(e) => {
            e.preventDefault();
            void rename();
          }}
        >
          <input
            ref={rename_input}
            aria-label={t("act.renameLabel")}
            value={renaming}
            onChange={(e) => set_renaming(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                e.stopPropagation();
                set_renaming(null);
                set_notice(null);
              }
            }}
            data-testid="session-rename-input"
          />
          <button type="submit" className="primary">
            {t("act.renameSave")}
          </button>
          <button type="button" onClick={() => set_renaming(null)}>
            {t("act.renameCancel")}
          </button>
        </form>
      )}
      <p className="muted session-facts">
        {scope_words(t, session.scope)} · {t("sess.count", { count })} ·{" "}
        {t("sess.created", { time: local_time(session.createdAt, language) })}
      </p>
      <div className="row-buttons">
        {renaming === null && (
          <button type="button" onClick={() => set_renaming(session.name)} data-testid="session-rename">
            {t("act.rename")}
          </button>
        )}
        {recording ? (
          <button
            type="button"
            className="danger"
            onClick={() => void act("stop_session_recording", () => sessions.stop(session.id))}
            data-testid="session-stop"
          >
            {t("act.stop")}
          </button>
        ) : (
          session.scope.kind !== "selection" && (
            <button
              type="button"
              aria-expanded={record_menu}
              onClick={() => set_record_menu((o) => !o)}
              title={t("act.recordHint")}
              data-testid="session-record"
            >
              {t("act.record")}
            </button>
          )
        )}
        <button
          type="button"
          onClick={() => void export_har()}
          title={t("act.exportHint")}
          data-testid="session-export"
        >
          {t("act.export")}
        </button>
        <label className="choice" title={t("act.sanitizeHint")}>
          <input
            type="checkbox"
            checked={sanitize}
            onChange={(e) => set_sanitize(e.target.checked)}
            data-testid="session-sanitize"
          />
          {t("act.sanitize")}
        </label>
        <button type="button" onClick={() => set_asking(true)} data-testid="session-delete">
          {t("act.delete")}
        </button>
      </div>
      {record_menu && !recording && (
        <div className="record-options" data-testid="record-options">
          <label className="choice">
            <input type="checkbox" checked={include} onChange={(e) => set_include(e.target.checked)} />
            {t("act.includeExisting")}
          </label>
          <label className="choice">
            <input type="checkbox" checked={replace} onChange={(e) => set_replace(e.target.checked)} />
            {t("act.replace")}
          </label>
          <button
            type="button"
            className="primary"
            data-testid="session-record-start"
            onClick={() =>
              void act("start_session_recording", () =>
                sessions.record(session.id, { includeExisting: include, replace }),
              ).then((ok) => ok && set_record_menu(false))
            }
          >
            {t("act.recordStart")}
          </button>
        </div>
      )}
      {asking && (
        <ConfirmBox
          className="confirm"
          rowClassName="row-buttons"
          label={t("act.delete")}
          yes={{
            text: t("act.deleteYes"),
            className: "danger",
            onClick: () => void act("delete_session", () => sessions.remove(session.id)).then(() => set_asking(false)),
            testid: "session-delete-yes",
          }}
          no={{ text: t("act.deleteNo"), onClick: () => set_asking(false) }}
          testid="session-delete-confirm"
        >
          <p>{t(recording ? "act.deleteAskRecording" : "act.deleteAsk", { name: session.name, count })}</p>
        </ConfirmBox>
      )}
      {notice && (
        <p
          role={notice.failed ? "alert" : "status"}
          className={notice.failed ? "status-error" : "muted"}
          data-testid="session-notice"
        >
          {notice.text}
        </p>
      )}
    </div>
  );
}

export function TrafficSessions() {
  const { t, language } = useT();
  const s = useStore(sessions);
  const ui = useStore(sessions_ui);
  const [picked, set_picked] = useState<string | null>(null);
  const open = s.list.find((x) => x.id === s.open) ?? null;
  const rows = useMemo(() => s.entries.map((e) => stored_row(e, e.sequence)), [s.entries]);
  const row = picked === null ? undefined : rows.find((r) => r.id === picked);

  useEffect(() => {
    // Open the newest session at first sight.
    if (s.open === null && s.list.length && !ui.creating) void sessions.open(s.list[0]!.id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s.list.length > 0]);
  useEffect(() => set_picked(null), [s.open]);

  return (
    <div className="traffic-sessions" data-testid="traffic-sessions">
      <section className="session-column" aria-label={t("sess.list")}>
        <div className="column-bar">
          <button
            type="button"
            // Several exchanges picked in the list are a span the user most likely means to keep.
            onClick={() => sessions_ui.update({ creating: selection.get().selected.size > 1 ? "selection" : "new" })}
            data-testid="session-new"
          >
            {t("sess.new")}
          </button>
        </div>
        {ui.creating ? (
          <NewSessionForm
            take={ui.creating}
            onDone={(id) => {
              sessions_ui.update({ creating: null });
              if (id) void sessions.open(id);
            }}
          />
        ) : s.listError ? (
          <p role="alert" className="status-error">
            {t("sess.listError", { message: s.listError })}
          </p>
        ) : s.list.length === 0 ? (
          <p className="muted pad">{t("sess.none")}</p>
        ) : (
          <KeyList
            items={s.list}
            label={t("sess.list")}
            itemKey={(x) => x.id}
            testid="session-list"
            rowHeight={40}
            isSelected={(x) => x.id === s.open}
            onPick={(x) => void sessions.open(x.id)}
            render={(x) => (
              <span className="session-item">
                <span className="name">
                  {x.recording && <span className="rec-dot" aria-hidden="true" />}
                  {x.name}
                </span>
                <span className="count">
                  {t("sess.count", { count: x.id === s.open && !s.entriesLoading ? s.entries.length : x.requestCount })}
                  {x.recording &&
                    ` · ${x.recording.stopsAt ? t("sess.recordingUntil", { time: local_time(x.recording.stopsAt, language) }) : t("sess.recordingBadge")}`}
                </span>
              </span>
            )}
          />
        )}
      </section>
      <section className="entries-column" aria-label={open ? t("entries.label", { name: open.name }) : t("sess.pick")}>
        <StoppedNotice />
        {!open ? (
          <p className="muted pad">{t("sess.pick")}</p>
        ) : (
          <>
            <SessionActions session={open} count={s.entriesLoading ? open.requestCount : s.entries.length} />
            {s.entriesError ? (
              <p role="alert" className="status-error pad">
                {t("entries.error", { message: s.entriesError })}
              </p>
            ) : s.entriesLoading && rows.length === 0 ? (
              <p className="muted pad" role="status">
                {t("entries.loading")}
              </p>
            ) : (
              <StoredList
                rows={rows}
                columns={kEntryColumns}
                label={t("entries.label", { name: open.name })}
                picked={picked}
                onPick={(r) => set_picked(r.id)}
                testid="session-entries"
                empty={t(open.recording ? "entries.noneRecording" : "entries.none")}
              />
            )}
          </>
        )}
      </section>
      <section className="stored-details pane" aria-label={t("pane.label")} data-testid="session-details">
        {row ? <Inspector row={row} store={session_details} stored /> : <p className="muted">{t("pane.none")}</p>}
      </section>
    </div>
  );
}
