// The window's toasts (stores/notices): over the bottom corner, above the status bar.
import { useT } from "../i18n";
import { dismiss, toasts } from "../stores/notices";
import { useStore } from "../stores/store";
import "./toasts.css";

export function Toasts() {
  const { t } = useT();
  const list = useStore(toasts);
  if (list.length === 0) return null;
  return (
    <div className="toasts">
      {list.map((n) => (
        <div key={n.slot} className={`toast ${n.kind}`}>
          {n.open ? (
            <button
              type="button"
              className="link toast-text"
              role={n.kind === "error" ? "alert" : "status"}
              data-testid={n.testid}
              onClick={() => {
                dismiss(n.slot);
                n.open!();
              }}
            >
              {n.text}
            </button>
          ) : (
            <span className="toast-text" role={n.kind === "error" ? "alert" : "status"} data-testid={n.testid}>
              {n.text}
            </span>
          )}
          <button
            type="button"
            className="link toast-close"
            onClick={() => dismiss(n.slot)}
            aria-label={t("toast.dismiss")}
            title={t("toast.dismiss")}
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
