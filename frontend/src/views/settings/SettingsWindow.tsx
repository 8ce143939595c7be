import { useT } from "../../i18n";

export function SettingsWindow() {
  const { t } = useT();
  return (
    <main className="empty-window" data-testid="settings-window">
      <h1>{t("settings.title")}</h1>
      <p className="muted">{t("settings.empty")}</p>
    </main>
  );
}
