// About Corvane: what it is, its version and build, this copy's anonymous id (for support), whether
// an update waits, and the open-source components it is made of.
import { Fragment, useEffect, useState } from "react";
import { EngineError, invoke } from "../../../client";
import type { AnalyticsIdentity } from "../../../client/generated";
import { kBuild, kComponents, kVersion } from "../../../build_info";
import { useT } from "../../../i18n";
import { useStore } from "../../../stores/store";
import { connect_updates, updates } from "../../../stores/updates";
import { useConnected } from "./common";

export function AboutPage() {
  const { t } = useT();
  useConnected(connect_updates);
  const u = useStore(updates);
  const [identity, set_identity] = useState<AnalyticsIdentity | null>(null);
  const [error, set_error] = useState<string | null>(null);
  useEffect(() => {
    invoke("get_analytics_identity").then(
      (i) => set_identity(i),
      (e) => set_error(EngineError.from("get_analytics_identity", e).message),
    );
  }, []);
  const release = u.snapshot?.release;
  return (
    <div className="settings-page about-page" data-testid="about">
      <h2>{t("about.title")}</h2>
      <p className="about-name">{t("app.title")}</p>
      <p data-testid="about-version">{t("about.version", { version: kVersion })}</p>
      <p className="settings-note" data-testid="about-build">
        {t("about.build", { build: kBuild })}
      </p>
      <p>{t("about.tagline")}</p>
      <p className="settings-note">{t("about.what")}</p>
      {release && u.snapshot?.phase.status !== "idle" && (
        <p className="settings-warn">{t("settings.updates.available", { version: release.version })}</p>
      )}
      {identity?.distinctId && (
        <p className="settings-note">
          {t("about.identity")} <code data-testid="about-identity">{identity.distinctId}</code>
        </p>
      )}
      {error && <p className="settings-error">{error}</p>}
      <section className="about-notices" aria-labelledby="about-notices" data-testid="about-notices">
        <h3 id="about-notices">{t("about.notices")}</h3>
        <p className="settings-note">{t("about.noticesWhat")}</p>
        <ul>
          {kComponents.map((c) => (
            <li key={c.name}>
              {c.name}{" "}
              <span className="muted">
                — {/* A licence expression breaks between its terms, never inside "GPL-2.0-or-later". */}
                {(c.licence ?? t("about.publicDomain")).split(" ").map((term, i) => (
                  <Fragment key={i}>
                    {i > 0 && " "}
                    <span className="licence-term">{term}</span>
                  </Fragment>
                ))}
              </span>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
