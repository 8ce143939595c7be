// The settings window: a list of sections beside the open one. "/?settings=1&section={id}" opens a
// section; a window already open switches when the main window asks for another (see
// settings_channel.ts). The same frame shows inside the main window where no window can open.
import { useEffect, useRef, useState } from "react";
import { useT } from "../../i18n";
import { parse_route } from "../route";
import { settings_sections, type SettingsSection } from "./sections";
import { useBackdrop } from "./core/backdrop";
import { announce_ready, link_params_from, on_section_request, settings_link_params } from "./settings_channel";
import "./core/settings.css";

export function section_or_first(list: SettingsSection[], id: string | null): SettingsSection | undefined {
  return list.find((s) => s.id === id) ?? list[0];
}

export function SettingsFrame({ section, onSection }: { section: string | null; onSection: (id: string) => void }) {
  const { t } = useT();
  const list = settings_sections();
  const open = section_or_first(list, section);
  const nav = useRef<HTMLDivElement>(null);

  const on_key = (e: React.KeyboardEvent) => {
    const at = list.findIndex((s) => s.id === open?.id);
    const moves: Record<string, number> = { ArrowDown: 1, ArrowUp: -1, Home: -list.length, End: list.length };
    const move = moves[e.key];
    if (move === undefined) return;
    e.preventDefault();
    const next = list[Math.max(0, Math.min(list.length - 1, at + move))];
    if (!next) return;
    onSection(next.id);
    nav.current?.querySelector<HTMLElement>(`[data-section="${next.id}"]`)?.focus();
  };

  if (!open)
    return (
      <main className="empty-window" data-testid="settings-window">
        <h1>{t("settings.title")}</h1>
        <p className="muted">{t("settings.empty")}</p>
      </main>
    );
  return (
    <div className="settings-frame" data-testid="settings-window">
      <nav className="settings-nav" aria-label={t("settings.title")}>
        <div role="tablist" aria-orientation="vertical" ref={nav} onKeyDown={on_key}>
          {list.map((s) => (
            <button
              key={s.id}
              type="button"
              role="tab"
              id={`settings-tab-${s.id}`}
              aria-selected={s.id === open.id}
              aria-controls="settings-panel"
              tabIndex={s.id === open.id ? 0 : -1}
              data-section={s.id}
              data-testid={`settings-tab-${s.id}`}
              onClick={() => onSection(s.id)}
            >
              {t(s.title)}
            </button>
          ))}
        </div>
      </nav>
      <section
        className="settings-panel"
        role="tabpanel"
        id="settings-panel"
        aria-labelledby={`settings-tab-${open.id}`}
        data-testid={`settings-section-${open.id}`}
        key={open.id}
      >
        {open.render()}
      </section>
    </div>
  );
}

export function SettingsWindow() {
  useBackdrop();
  const [section, set_section] = useState<string | null>(() => {
    const r = parse_route(window.location.search);
    return r.kind === "settings" ? r.section : null;
  });

  // The section is kept in the address, so a reload stays where the user was; a link's further
  // values replace those of the one before.
  const go = (id: string, extra?: Record<string, string>) => {
    set_section(id);
    const q = new URLSearchParams(extra ? { settings: "1", ...extra } : window.location.search);
    q.set("section", id);
    window.history.replaceState(null, "", `?${q.toString()}`);
    if (extra) settings_link_params.set(extra);
  };

  useEffect(() => {
    settings_link_params.set(link_params_from(window.location.search));
    const off = on_section_request((id, extra) => (id ? go(id, extra) : undefined));
    announce_ready();
    return off;
  }, []);

  return <SettingsFrame section={section} onSection={(id) => go(id)} />;
}
