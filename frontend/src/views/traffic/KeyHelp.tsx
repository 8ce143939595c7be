// The keys' help (? or F1): every key of the main window, from the table its handlers match.
import { useEffect, useId, useRef } from "react";
import { keep_focus_inside } from "../../components/focus_trap";
import { useT, type TextKey } from "../../i18n";
import { kKeyHelp } from "./keys";
import "./key_help.css";

// How a key is written for the user: the names the keyboard shows, in the page's language.
export function key_words(accelerator: string, t: (k: TextKey) => string): string {
  const named: Record<string, TextKey> = {
    Control: "keys.name.control",
    Shift: "keys.name.shift",
    Alt: "keys.name.alt",
    ArrowUp: "keys.name.up",
    ArrowDown: "keys.name.down",
    ArrowLeft: "keys.name.left",
    ArrowRight: "keys.name.right",
    PageUp: "keys.name.pageUp",
    PageDown: "keys.name.pageDown",
    Home: "keys.name.home",
    End: "keys.name.end",
    Escape: "keys.name.escape",
    Delete: "keys.name.delete",
    Backspace: "keys.name.backspace",
    Space: "keys.name.space",
    Enter: "keys.name.enter",
    ContextMenu: "keys.name.menu",
  };
  return accelerator
    .split("+")
    .map((part) => (named[part] ? t(named[part]) : part))
    .join("+");
}

export function KeyHelp({ onClose }: { onClose(): void }) {
  const { t } = useT();
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const back = document.activeElement as HTMLElement | null;
    box.current?.focus();
    return () => back?.focus?.();
  }, []);
  return (
    <div className="key-help-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={id}
        tabIndex={-1}
        className="key-help"
        data-testid="key-help"
        onKeyDown={(e) => {
          // The window's own keys stay behind the help while it is open.
          e.stopPropagation();
          if (e.key === "Escape" || e.key === "F1" || e.key === "?") {
            e.preventDefault();
            onClose();
          } else if (e.key === "Tab") keep_focus_inside(e, box.current);
        }}
      >
        <header>
          <h2 id={id}>{t("keys.title")}</h2>
          <button type="button" aria-label={t("keys.close")} onClick={onClose} data-testid="key-help-close">
            ×
          </button>
        </header>
        <div className="key-help-groups">
          {kKeyHelp.map((g) => (
            <section key={g.title}>
              <h3>{t(g.title)}</h3>
              <dl>
                {g.keys.map((k) => (
                  <div key={k.text} className="key-help-row">
                    <dt>
                      {k.keys.map((a) => (
                        <kbd key={a}>{key_words(a, t)}</kbd>
                      ))}
                    </dt>
                    <dd>{t(k.text)}</dd>
                  </div>
                ))}
              </dl>
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
