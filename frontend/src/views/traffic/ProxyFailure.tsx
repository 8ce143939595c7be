// Why the proxy is not running, in words, with the way out: another port.
import { useState } from "react";
import { useT } from "../../i18n";
import { dismiss_proxy_failure, proxy, start_on_port } from "../../stores/proxy";
import { useStore } from "../../stores/store";

export function ProxyFailure() {
  const { t } = useT();
  const f = useStore(proxy).failure;
  const [port, set_port] = useState("");
  const [invalid, set_invalid] = useState(false);
  if (!f) return null;
  const suggested = f.port > 0 && f.port < 65535 ? String(f.port + 1) : "9090";

  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    const n = Number(port || suggested);
    if (!Number.isInteger(n) || n < 1024 || n > 65535) {
      set_invalid(true);
      return;
    }
    set_invalid(false);
    void start_on_port(n);
  };

  return (
    <div className="proxy-failure" role="alert" data-testid="proxy-failure">
      <p>{t("proxy.failed", { port: f.port, message: f.message })}</p>
      {(f.code === "bindFailed" || f.code === "invalidPort") && (
        <form onSubmit={submit} className="port-form">
          <label>
            {t("proxy.portTaken", { port: f.port })}{" "}
            <input
              type="number"
              min={1024}
              max={65535}
              value={port}
              placeholder={suggested}
              onChange={(e) => set_port(e.target.value)}
              aria-label={t("proxy.otherPort")}
              aria-invalid={invalid || undefined}
              data-testid="other-port"
            />
          </label>
          <button type="submit" data-testid="start-on-port">
            {t("proxy.startOnPort")}
          </button>
          {invalid && <span className="form-error">{t("proxy.portInvalid")}</span>}
        </form>
      )}
      <button type="button" className="dismiss" onClick={dismiss_proxy_failure}>
        {t("proxy.dismiss")}
      </button>
    </div>
  );
}
