// Appearance and app: theme, language, the tray icon, the window's backdrop, and the global marker
// shortcut, recorded from the keys the user presses.
import { useState } from "react";
import { useT, type TextKey } from "../../../i18n";
import { appearance, set_language, set_theme_mode, type Language, type ThemeMode } from "../../../stores/appearance";
import {
  accelerator_from_key,
  accelerator_label,
  connect_settings,
  set_marker_shortcut,
  set_tray_visible,
  settings,
} from "../../../stores/settings";
import { useStore } from "../../../stores/store";
import { backdrop } from "./backdrop";
import { OutcomeLine, useAction, useConnected, type Outcome } from "./common";

const kThemes: ThemeMode[] = ["system", "light", "dark"];
const kLanguages: { id: Language; name: string }[] = [
  { id: "en", name: "English" },
  { id: "fr", name: "Français" },
];

function ShortcutRecorder() {
  const { t } = useT();
  const s = useStore(settings).shortcut;
  const [recording, set_recording] = useState(false);
  const [outcome, set_outcome] = useState<Outcome>(null);

  const save = async (enabled: boolean, accelerator: string) => {
    const refused = await set_marker_shortcut(enabled, accelerator);
    set_outcome(refused ? { ok: false, text: refused } : null);
  };

  const on_key = (e: React.KeyboardEvent) => {
    if (!recording) return;
    // Tab still leaves the recorder; Escape gives up.
    if (e.key === "Tab") return;
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape" && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
      set_recording(false);
      return;
    }
    const acc = accelerator_from_key(e);
    if (!acc) return;
    set_recording(false);
    void save(s?.enabled ?? true, acc);
  };

  const registration: Record<string, TextKey> = {
    registered: "settings.shortcut.registered",
    unavailable: "settings.shortcut.unavailable",
    disabled: "settings.shortcut.disabled",
  };

  return (
    <section className="settings-group" aria-labelledby="app-shortcut">
      <h3 id="app-shortcut">{t("settings.shortcut.title")}</h3>
      <p className="settings-note">{t("settings.shortcut.hint")}</p>
      <label className="settings-check">
        <input
          type="checkbox"
          checked={!!s?.enabled}
          disabled={!s}
          onChange={(e) => s && void save(e.target.checked, s.accelerator)}
          data-testid="shortcut-enabled"
        />
        {t("settings.shortcut.enabled")}
      </label>
      <div className="settings-row">
        <button
          type="button"
          className="shortcut-recorder"
          data-recording={recording}
          aria-pressed={recording}
          aria-describedby="shortcut-state"
          onClick={() => {
            set_recording(!recording);
            set_outcome(null);
          }}
          onKeyDown={on_key}
          onBlur={() => set_recording(false)}
          data-testid="shortcut-record"
        >
          {recording ? t("settings.shortcut.press") : s ? accelerator_label(s.accelerator) : t("settings.loading")}
        </button>
        <button
          type="button"
          disabled={!s || s.accelerator === s.defaultAccelerator}
          onClick={() => s && void save(s.enabled, s.defaultAccelerator)}
        >
          {t("settings.shortcut.default")}
        </button>
      </div>
      <p className="settings-note" id="shortcut-state" data-testid="shortcut-state">
        {s ? t(registration[s.registration] ?? "settings.shortcut.disabled") : ""}
      </p>
      <OutcomeLine outcome={outcome} testid="shortcut-outcome" />
    </section>
  );
}

export function AppearancePage() {
  const { t, language } = useT();
  const failure = useConnected(connect_settings);
  const { themeMode } = useStore(appearance);
  const s = useStore(settings);
  const b = useStore(backdrop);
  const [look_outcome, look_run] = useAction();
  const [tray_outcome, tray_run] = useAction();

  return (
    <div className="settings-page">
      <h2>{t("settings.section.appearance")}</h2>
      {failure && (
        <p className="settings-error" role="alert">
          {failure}
        </p>
      )}

      <section className="settings-group" aria-labelledby="app-look">
        <h3 id="app-look">{t("settings.appearance.look")}</h3>
        <fieldset className="settings-row" style={{ border: 0, padding: 0, margin: 0 }}>
          <legend className="settings-note">{t("settings.appearance.theme")}</legend>
          {kThemes.map((m) => (
            <label key={m} className="settings-check">
              <input
                type="radio"
                name="theme"
                value={m}
                checked={themeMode === m}
                onChange={() => void look_run("set_app_theme_mode", () => set_theme_mode(m))}
                data-testid={`theme-${m}`}
              />
              {t(`settings.appearance.theme.${m}` as TextKey)}
            </label>
          ))}
        </fieldset>
        <div className="settings-grid">
          <label htmlFor="app-language">{t("settings.appearance.language")}</label>
          <select
            id="app-language"
            value={language}
            onChange={(e) => void look_run("set_app_language", () => set_language(e.target.value as Language))}
            data-testid="language"
          >
            {kLanguages.map((l) => (
              <option key={l.id} value={l.id} lang={l.id}>
                {l.name}
              </option>
            ))}
          </select>
        </div>
        <p className="settings-note" data-testid="backdrop-state">
          {b.error
            ? t("settings.appearance.backdropUnavailable", { message: b.error })
            : t("settings.appearance.backdrop")}
        </p>
        <OutcomeLine outcome={look_outcome} />
      </section>

      <section className="settings-group" aria-labelledby="app-tray">
        <h3 id="app-tray">{t("settings.appearance.tray")}</h3>
        <label className="settings-check">
          <input
            type="checkbox"
            checked={!!s.trayVisible}
            disabled={s.trayVisible === null}
            onChange={(e) => void tray_run("set_tray_icon_visible", () => set_tray_visible(e.target.checked))}
            data-testid="tray-visible"
          />
          {t("settings.appearance.trayLabel")}
        </label>
        <OutcomeLine outcome={tray_outcome} testid="tray-outcome" />
      </section>

      <ShortcutRecorder />
    </div>
  );
}
