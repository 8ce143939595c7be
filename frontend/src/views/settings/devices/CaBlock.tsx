// The root CA: its facts, whether the system and the browsers trust it, and the actions on it,
// each saying what it does before it is done.
import { useEffect } from "react";
import { dialog_open } from "../../../client/shell_files";
import { useT, type TextKey } from "../../../i18n";
import { ca, load_ca, run_ca_action, type CaAction } from "../../../stores/certs";
import { useStore } from "../../../stores/store";
import { Block, ConfirmButton, Result } from "./parts";

// A path with a break chance after each separator, so a long one wraps between folders rather
// than inside a folder's name.
function PathText({ path }: { path: string }) {
  const parts = path.split(/(?<=[/\\])/);
  return (
    <>
      {parts.map((part, i) => (
        <span key={i}>
          {part}
          {i < parts.length - 1 && <wbr />}
        </span>
      ))}
    </>
  );
}

// A file picked in the shell's open dialog, or null when cancelled.
async function ask_open_path(title: string, extensions: string[]): Promise<string | null> {
  return dialog_open({ title, multiple: false, filters: [{ name: title, extensions }] });
}

// Only macOS has simulators with a certificate store of their own.
const has_simulators = () => /Mac/i.test(navigator.platform || navigator.userAgent);

export function CaBlock() {
  const { t, language } = useT();
  const s = useStore(ca);
  useEffect(() => void load_ca(), []);
  const info = s.info;
  const date = (iso: string | null) => (iso ? new Date(iso).toLocaleString(language) : "—");
  const trust_key = `ca.trust.${s.trust ?? "checking"}` as TextKey;

  const act = (action: CaAction, ok: TextKey) => () => void run_ca_action(action, () => t(ok));
  // Each of the authority's actions asks again, saying what it does, before it runs.
  const button = (label: TextKey, explain: TextKey, onConfirm: () => void, testid: string, danger = false) => (
    <ConfirmButton
      label={t(label)}
      explain={t(explain)}
      onConfirm={onConfirm}
      disabled={busy}
      danger={danger}
      testid={testid}
    />
  );
  const import_ca = async () => {
    const cert = await ask_open_path(t("ca.pickCert"), ["crt", "pem", "cer"]);
    if (!cert) return;
    const key = await ask_open_path(t("ca.pickKey"), ["key", "pem"]);
    await run_ca_action("import", () => t("ca.imported"), { certificatePath: cert, keyPath: key });
  };
  const simulator = () =>
    void run_ca_action("simulator", (answer) =>
      t("ca.simulatorDone", { installed: answer.installed.length, failed: answer.failed.length }),
    );
  const install = () =>
    void run_ca_action("install", (answer) => {
      const b = answer.browsers;
      if (!b) return t("ca.installed");
      const failed = b.failed.map((f) => `${f.store}: ${f.error}`).join("; ");
      return (
        t("ca.installedStores", { count: b.installed.length }) +
        (failed ? ` ${t("ca.installFailedStores", { failed })}` : "")
      );
    });
  const busy = s.busy !== null;

  return (
    <Block title={t("ca.title")} hint={t("ca.hint")} testid="ca">
      <Result ok={false} text={s.load_error} />
      <dl className="dev-facts" data-testid="ca-facts">
        <dt>{t("ca.name")}</dt>
        <dd>{info?.name ?? (info && !info.exists ? t("ca.missing") : "—")}</dd>
        <dt>{t("ca.source")}</dt>
        <dd>{info ? t(info.source === "imported" ? "ca.sourceImported" : "ca.sourceGenerated") : "—"}</dd>
        <dt>{t("ca.validity")}</dt>
        <dd>{info ? t("ca.validRange", { from: date(info.validFrom), to: date(info.expiresAt) }) : "—"}</dd>
        <dt>{t("ca.fingerprint")}</dt>
        <dd className="dev-mono dev-wrap">{info?.fingerprintSha256 ?? "—"}</dd>
        <dt>{t("ca.path")}</dt>
        <dd className="dev-mono dev-wrap">{info?.path ? <PathText path={info.path} /> : "—"}</dd>
        {info && info.permittedHosts.length > 0 && (
          <>
            <dt>{t("ca.permitted")}</dt>
            <dd className="dev-mono">{info.permittedHosts.join(", ")}</dd>
          </>
        )}
        <dt>{t("ca.systemTrust")}</dt>
        <dd data-testid="ca-trust" className={s.trust === "trusted" ? "dev-ok" : s.trust ? "dev-warn" : undefined}>
          {t(trust_key)}
        </dd>
        <dt>{t("ca.browserTrust")}</dt>
        <dd>
          {s.browsers === null
            ? t("ca.browsersUnknown")
            : s.browsers
                .map(
                  (b) => `${b.store}: ${t(b.trusted ? "ca.yes" : b.trusted === false ? "ca.no" : "ca.unknownShort")}`,
                )
                .join(", ")}
        </dd>
      </dl>
      <div className="dev-row dev-wrap-row">
        {button("ca.install", "ca.installExplain", install, "ca-install")}
        {button("ca.regenerate", "ca.regenerateExplain", act("regenerate", "ca.regenerated"), "ca-regenerate", true)}
        {button("ca.import", "ca.importExplain", () => void import_ca(), "ca-import")}
        {info?.source === "imported"
          ? button(
              "ca.removeImported",
              "ca.removeImportedExplain",
              act("removeImported", "ca.removedImported"),
              "ca-remove-imported",
              true,
            )
          : button("ca.remove", "ca.removeExplain", act("remove", "ca.removed"), "ca-remove", true)}
        {has_simulators() && button("ca.simulator", "ca.simulatorExplain", simulator, "ca-simulator")}
      </div>
      {s.busy && (
        <p className="muted" role="status">
          {t("ca.working")}
        </p>
      )}
      <Result ok={s.result?.ok ?? false} text={s.result?.text} testid="ca-result" />
    </Block>
  );
}
