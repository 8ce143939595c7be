// The sessions area of the main window: the toolbar's recording and saving controls, and the panel
// of traffic sessions and saved requests under the traffic. Keys: Ctrl+Shift+S shows or hides the
// panel, Ctrl+Shift+R starts a recording or stops the running one, Ctrl+S saves the selected exchange.
import { useEffect, useRef } from "react";
import { EngineError } from "../../client";
import { Menu } from "../../components/Menu";
import { key_matches } from "../../components/keys";
import { useT } from "../../i18n";
import { saved_requests } from "../../stores/saved_requests";
import { selection } from "../../stores/selection";
import { connect_sessions, sessions } from "../../stores/sessions";
import { dismiss, notify } from "../../stores/notices";
import { useStore } from "../../stores/store";
import { SavedRequests } from "./SavedRequests";
import { TrafficSessions } from "./TrafficSessions";
import { kSessionKeys, sessions_ui, show_tab, start_new_session, toggle_panel, type SessionsTab } from "./ui";
import "./sessions.css";

// What the last save or stop from the toolbar came to, as a toast; a saved request's opens the list.
const toolbar_notice = {
  set(n: { text: string; failed: boolean } | null): void {
    if (n === null) return dismiss("session");
    notify({
      slot: "session",
      kind: n.failed ? "error" : "ok",
      text: n.text,
      testid: "toolbar-session-notice",
      open: n.failed ? undefined : () => show_tab("saved"),
    });
  },
};

function chosen_exchange(): string | null {
  const s = selection.get();
  if (s.selected.size === 1) return [...s.selected][0]!;
  return s.selected.size === 0 ? s.cursor : null;
}

export async function save_selected(t: ReturnType<typeof useT>["t"]): Promise<void> {
  const id = chosen_exchange();
  if (id === null) {
    toolbar_notice.set({ text: t("rec.saveNone"), failed: true });
    return;
  }
  try {
    const saved = await saved_requests.save(id);
    toolbar_notice.set({
      text: t("rec.saved", { method: saved.method, url: saved.displayUrl ?? saved.url }),
      failed: false,
    });
  } catch (e) {
    toolbar_notice.set({
      text: t("rec.saveFailed", { message: EngineError.from("save_saved_request", e).message }),
      failed: true,
    });
  }
}

async function stop(id: string, t: ReturnType<typeof useT>["t"]): Promise<void> {
  try {
    await sessions.stop(id);
    toolbar_notice.set(null);
  } catch (e) {
    toolbar_notice.set({
      text: t("rec.stopFailed", { message: EngineError.from("stop_session_recording", e).message }),
      failed: true,
    });
  }
}

function record_or_stop(t: ReturnType<typeof useT>["t"]): void {
  const running = sessions.get().list.filter((x) => x.recording);
  if (running.length === 1) void stop(running[0]!.id, t);
  else if (running.length === 0) start_new_session("new");
  else show_tab("sessions");
}

// Beside the toolbar's recording state.
export function RecordingControls() {
  const { t } = useT();
  const running = useStore(sessions).list.filter((x) => x.recording);
  const sel = useStore(selection);
  const panel_open = useStore(sessions_ui).open;
  const can_save = sel.selected.size === 1 || (sel.selected.size === 0 && sel.cursor !== null);
  return (
    <span className="recording-controls">
      {running.length === 0 ? (
        <button
          type="button"
          onClick={() => start_new_session("new")}
          title={`${t("rec.recordHint")} (${kSessionKeys.record})`}
          aria-keyshortcuts={kSessionKeys.record}
          data-testid="record"
        >
          <span className="rec-dot" aria-hidden="true" /> {t("rec.record")}
        </button>
      ) : running.length === 1 ? (
        <button
          type="button"
          className="danger"
          onClick={() => void stop(running[0]!.id, t)}
          title={`${t("rec.stopHint", { name: running[0]!.name })} (${kSessionKeys.record})`}
          aria-label={t("rec.stopHint", { name: running[0]!.name })}
          aria-keyshortcuts={kSessionKeys.record}
          data-testid="record-stop"
        >
          {/* The session's name beside a stop square: the toolbar's words for the recording. */}
          <span className="rec-stop" aria-hidden="true" />
          <span className="rec-name">{running[0]!.name}</span>
        </button>
      ) : (
        <Menu label={t("rec.stop")} testid="record-stop-menu">
          {(close) =>
            running.map((x) => (
              <button
                key={x.id}
                type="button"
                role="menuitem"
                onClick={() => {
                  close();
                  void stop(x.id, t);
                }}
              >
                {t("rec.stopOne", { name: x.name })}
              </button>
            ))
          }
        </Menu>
      )}
      <button
        type="button"
        disabled={!can_save}
        onClick={() => void save_selected(t)}
        title={`${t("rec.saveHint")} (${kSessionKeys.save})`}
        aria-keyshortcuts={kSessionKeys.save}
        data-testid="save-request"
      >
        {t("rec.save")}
      </button>
      <button
        type="button"
        aria-pressed={panel_open}
        onClick={toggle_panel}
        title={`${t("rec.sessionsHint")} (${kSessionKeys.panel})`}
        aria-keyshortcuts={kSessionKeys.panel}
        data-testid="sessions-open"
      >
        {t("rec.sessions")}
      </button>
    </span>
  );
}

function SessionsPanel() {
  const { t } = useT();
  const ui = useStore(sessions_ui);
  const panel = useRef<HTMLElement>(null);
  const tabs: SessionsTab[] = ["sessions", "saved"];
  useEffect(() => {
    // Opened from the keyboard, the panel takes the focus unless a form already did.
    if (!panel.current?.contains(document.activeElement))
      panel.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.focus();
  }, []);
  const on_tab_key = (e: React.KeyboardEvent) => {
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    e.preventDefault();
    const next = tabs[(tabs.indexOf(ui.tab) + step + tabs.length) % tabs.length]!;
    sessions_ui.update({ tab: next });
    document.getElementById(`sessions-tab-${next}`)?.focus();
  };
  return (
    <section
      className="sessions-panel"
      ref={panel}
      aria-label={t("sess.label")}
      data-testid="sessions-panel"
      onKeyDown={(e) => {
        if (e.key === "Escape" && !e.defaultPrevented && !(e.target instanceof HTMLInputElement)) {
          e.preventDefault();
          sessions_ui.update({ open: false });
        }
      }}
    >
      <div className="sessions-tabs" role="tablist" onKeyDown={on_tab_key}>
        {tabs.map((k) => (
          <button
            key={k}
            id={`sessions-tab-${k}`}
            role="tab"
            type="button"
            aria-selected={ui.tab === k}
            tabIndex={ui.tab === k ? 0 : -1}
            onClick={() => sessions_ui.update({ tab: k })}
            data-testid={`sessions-tab-${k}`}
          >
            {t(k === "sessions" ? "sess.tabSessions" : "sess.tabSaved")}
          </button>
        ))}
        <span className="spacer" />
        <button
          type="button"
          aria-label={t("sess.close")}
          onClick={() => sessions_ui.update({ open: false })}
          data-testid="sessions-close"
        >
          ×
        </button>
      </div>
      <div role="tabpanel" aria-labelledby={`sessions-tab-${ui.tab}`} className="sessions-tabpanel">
        {ui.tab === "sessions" ? <TrafficSessions /> : <SavedRequests />}
      </div>
    </section>
  );
}

export function SessionsArea() {
  const { t } = useT();
  const open = useStore(sessions_ui).open;
  useEffect(() => {
    const off = connect_sessions().catch(() => () => {});
    return () => void off.then((f) => f());
  }, []);
  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      const typing =
        target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || !!target?.isContentEditable;
      if (key_matches(e, kSessionKeys.panel)) {
        e.preventDefault();
        toggle_panel();
      } else if (key_matches(e, kSessionKeys.record)) {
        e.preventDefault();
        record_or_stop(t);
      } else if (key_matches(e, kSessionKeys.save) && !typing) {
        e.preventDefault();
        void save_selected(t);
      }
    };
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  });
  return open ? <SessionsPanel /> : null;
}
