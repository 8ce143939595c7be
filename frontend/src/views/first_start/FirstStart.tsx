// In the main window, for a user who has not yet trusted the root certificate or pointed the system
// at the proxy: the two steps, one click each, each named in a few words beside its button (what it
// does whole in their tooltip), on one line over the list. Put away, they stay away; the settings'
// HTTPS page has both.
import { useEffect } from "react";
import { useT } from "../../i18n";
import {
  dismiss_first_start,
  first_start,
  load_first_start,
  shows_steps,
  step_done,
  trust_ca,
  use_system_proxy,
  type Step,
} from "../../stores/first_start";
import { proxy } from "../../stores/proxy";
import { useStore } from "../../stores/store";
import "../settings/devices/devices.css";

export function FirstStart() {
  const { t } = useT();
  const s = useStore(first_start);
  const port = useStore(proxy).status?.port ?? null;
  useEffect(() => void load_first_start(), []);
  if (!shows_steps(s)) return null;
  const all = step_done(s, "ca") && step_done(s, "proxy");

  const item = (
    which: Step,
    n: number,
    label: string,
    what: string,
    why: string,
    run: () => void,
    disabled = false,
  ) => {
    const done = step_done(s, which);
    return (
      <li className={done ? "done" : undefined} data-testid={`first-start-${which}`}>
        <span className="step-number">{n}.</span>
        <span className="first-what" title={why}>
          {what}
        </span>
        {done ? (
          <span role="status">{t("first.done")}</span>
        ) : (
          <button
            type="button"
            className="primary"
            disabled={s.busy !== null || disabled}
            onClick={run}
            data-testid={`first-start-${which}-go`}
          >
            {s.busy === which ? t("first.working") : label}
          </button>
        )}
      </li>
    );
  };

  return (
    <section className="first-start" aria-label={t("first.label")} data-testid="first-start">
      <strong title={all ? t("first.allSet") : t("first.title")}>{all ? t("first.allSet") : t("first.title")}</strong>
      <ol>
        {item("ca", 1, t("first.caButton"), t("first.caShort"), t("first.caWhat"), () => void trust_ca())}
        {item(
          "proxy",
          2,
          t("first.proxyButton"),
          t("first.proxyShort"),
          t("first.proxyWhat"),
          () => port !== null && void use_system_proxy(port),
          port === null,
        )}
      </ol>
      <button
        type="button"
        onClick={dismiss_first_start}
        title={all ? undefined : t("first.laterHint")}
        data-testid="first-start-dismiss"
      >
        {all ? t("first.close") : t("first.later")}
      </button>
      {s.error && (
        <p className="dev-error" role="alert" data-testid="first-start-error">
          {t(s.error.step === "ca" ? "first.caFailed" : "first.proxyFailed", { message: s.error.text })}
        </p>
      )}
    </section>
  );
}
