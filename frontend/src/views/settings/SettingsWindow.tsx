import { useEffect, useState } from "react";
import { useT } from "../../i18n";
import { parse_route } from "../route";
import { listen_settings } from "./devices/settings_channel";
import { settings_sections } from "./sections";

export function SettingsWindow() {
  const { t } = useT();
  const sections = settings_sections();
  const route = parse_route(window.location.search);
  const wanted = route.kind === "settings" ? route.section : null;
  const [current, set_current] = useState(() => sections.find((s) => s.id === wanted)?.id ?? sections[0]?.id ?? null);
  const section = sections.find((s) => s.id === current);
  // Asked for a page while open already.
  useEffect(
    () =>
      listen_settings((m) => {
        if (sections.some((s) => s.id === m.section)) set_current(m.section);
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  if (!section)
    return (
      <main className="empty-window" data-testid="settings-window">
        <h1>{t("settings.title")}</h1>
        <p className="muted">{t("settings.empty")}</p>
      </main>
    );
  return (
    <div className="settings-frame" data-testid="settings-window">
      <nav role="tablist" aria-orientation="vertical" aria-label={t("settings.title")}>
        {sections.map((s) => (
          <button
            key={s.id}
            type="button"
            role="tab"
            aria-selected={s.id === current}
            onClick={() => set_current(s.id)}
            onKeyDown={(e) => {
              const at = sections.indexOf(s);
              const d = e.key === "ArrowDown" ? 1 : e.key === "ArrowUp" ? -1 : 0;
              if (!d) return;
              e.preventDefault();
              const next = sections[(at + d + sections.length) % sections.length]!;
              set_current(next.id);
              (e.currentTarget.parentElement?.children[sections.indexOf(next)] as HTMLElement | undefined)?.focus();
            }}
            data-testid={`settings-tab-${s.id}`}
          >
            {t(s.title)}
          </button>
        ))}
      </nav>
      <main role="tabpanel" aria-label={t(section.title)} className="settings-page">
        <h1>{t(section.title)}</h1>
        {section.render()}
      </main>
    </div>
  );
}
