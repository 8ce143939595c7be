// Advanced: the feature flags this copy received, and resetting every setting (asked first, with
// what it deletes said before it is done).
import { useEffect, useRef, useState } from "react";
import { ConfirmBox } from "../../../components/ConfirmBox";
import { EngineError, invoke } from "../../../client";
import { useT, type TextKey } from "../../../i18n";
import { refresh_appearance } from "../../../stores/appearance";
import { connect_health_snapshot } from "../../../stores/health";
import { connect_proxy } from "../../../stores/proxy";
import { connect_settings } from "../../../stores/settings";
import { OutcomeLine, type Outcome } from "./common";

// A flag's value as text: a payload may be JSON text itself.
export function flag_text(v: unknown): string {
  if (typeof v === "string") {
    try {
      return JSON.stringify(JSON.parse(v));
    } catch {
      return v;
    }
  }
  return JSON.stringify(v);
}

// The flags the engine lets the page see, by name; anything else it answers is listed as it comes.
const kKnownFlags: { key: string; label: TextKey }[] = [
  { key: "details-panel-toggle-position", label: "settings.advanced.flag.detailsPosition" },
];

function FeatureFlags() {
  const { t } = useT();
  const [flags, set_flags] = useState<[string, unknown][] | null>(null);
  const [error, set_error] = useState<string | null>(null);
  useEffect(() => {
    const known = Promise.all(
      kKnownFlags.map((f) => invoke("check_feature_flag", { key: f.key }).then((on): [string, unknown] => [f.key, on])),
    );
    Promise.all([known, invoke("get_feature_flags")]).then(
      ([checked, all]) => {
        const rest = Object.entries(all).filter(([k]) => !kKnownFlags.some((f) => f.key === k));
        set_flags([...checked, ...rest.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))]);
      },
      (e) => set_error(EngineError.from("get_feature_flags", e).message),
    );
  }, []);
  const label = (k: string) => {
    const f = kKnownFlags.find((x) => x.key === k);
    return f ? t(f.label) : k;
  };
  const value = (v: unknown) =>
    v === true ? t("settings.advanced.flagOn") : v === false ? t("settings.advanced.flagOff") : flag_text(v);
  return (
    <section className="settings-group" aria-labelledby="adv-flags">
      <h3 id="adv-flags">{t("settings.advanced.flags")}</h3>
      <p className="settings-note">{t("settings.advanced.flagsHint")}</p>
      {error ? (
        <p className="settings-error" role="alert">
          {error}
        </p>
      ) : !flags ? (
        <p className="settings-note">{t("settings.loading")}</p>
      ) : (
        <table className="settings-table" data-testid="flags">
          <tbody>
            {flags.map(([k, v]) => (
              <tr key={k} data-flag={k}>
                <th scope="row">{label(k)}</th>
                <td>{value(v)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

// The stores the reset changed, read again (the engine announces none of it).
async function read_again(): Promise<void> {
  const offs = await Promise.allSettled([connect_proxy(), connect_settings(), connect_health_snapshot()]);
  for (const o of offs) if (o.status === "fulfilled") o.value();
  await refresh_appearance();
}

function Reset() {
  const { t } = useT();
  const [asking, set_asking] = useState(false);
  const [busy, set_busy] = useState(false);
  const [outcome, set_outcome] = useState<Outcome>(null);
  const opener = useRef<HTMLButtonElement>(null);

  const reset = async () => {
    set_busy(true);
    try {
      await invoke("reset_all_settings");
      set_outcome({ ok: true, text: t("settings.advanced.resetDone") });
      await read_again();
    } catch (e) {
      set_outcome({ ok: false, text: EngineError.from("reset_all_settings", e).message });
    }
    set_busy(false);
    set_asking(false);
    opener.current?.focus();
  };

  return (
    <section className="settings-group settings-danger" aria-labelledby="adv-reset">
      <h3 id="adv-reset">{t("settings.advanced.reset")}</h3>
      <p className="settings-note">{t("settings.advanced.resetHint")}</p>
      {!asking ? (
        <button
          type="button"
          ref={opener}
          onClick={() => (set_asking(true), set_outcome(null))}
          data-testid="reset-ask"
        >
          {t("settings.advanced.resetAsk")}
        </button>
      ) : (
        <ConfirmBox
          labelledBy="reset-q"
          describedBy="reset-what"
          testid="reset-confirm"
          rowClassName="settings-row"
          focus="no"
          noFirst
          yes={{
            text: t("settings.advanced.resetConfirm"),
            disabled: busy,
            onClick: () => void reset(),
            testid: "reset-confirm-button",
          }}
          no={{
            text: t("settings.advanced.resetCancel"),
            disabled: busy,
            onClick: () => set_asking(false),
            testid: "reset-cancel",
          }}
        >
          <p id="reset-q">
            <strong>{t("settings.advanced.resetQuestion")}</strong>
          </p>
          <p id="reset-what">{t("settings.advanced.resetWhat")}</p>
        </ConfirmBox>
      )}
      <OutcomeLine outcome={outcome} testid="reset-outcome" />
    </section>
  );
}

export function AdvancedPage() {
  const { t } = useT();
  return (
    <div className="settings-page">
      <h2>{t("settings.section.advanced")}</h2>
      <FeatureFlags />
      <Reset />
    </div>
  );
}
