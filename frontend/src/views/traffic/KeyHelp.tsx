// The keys' help (? or F1): every key of the main window, from the table its handlers match.
import { Dialog } from "../../components/Dialog";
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

// The keys that open the help close it again.
const kCloseKeys = ["F1", "?"];

export function KeyHelp({ onClose }: { onClose(): void }) {
  const { t } = useT();
  return (
    <Dialog
      title={t("keys.title")}
      onClose={onClose}
      backdropClassName="key-help-backdrop"
      className="key-help"
      testid="key-help"
      closeLabel={t("keys.close")}
      closeTestid="key-help-close"
      closeKeys={kCloseKeys}
      ownsKeys
    >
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
    </Dialog>
  );
}
