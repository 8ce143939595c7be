// A menu button: the popup has the menu role, arrows move between items, Escape closes it and
// gives the focus back to the button.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import "./context_menu.css";

export interface MenuProps {
  label: ReactNode;
  title?: string;
  shortcut?: string;
  className?: string;
  // Rendered while open; close() is passed so an item can end the menu.
  children: (close: () => void) => ReactNode;
  testid?: string;
}

export function Menu({ label, title, shortcut, className, children, testid }: MenuProps) {
  const [open, set_open] = useState(false);
  const id = useId();
  const button = useRef<HTMLButtonElement>(null);
  const popup = useRef<HTMLDivElement>(null);

  const close = () => {
    set_open(false);
    button.current?.focus();
  };

  useEffect(() => {
    if (!open) return;
    const first = popup.current?.querySelector<HTMLElement>('[role="menuitem"], input, button');
    first?.focus();
    const outside = (e: MouseEvent) => {
      if (!popup.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) set_open(false);
    };
    window.addEventListener("mousedown", outside);
    return () => window.removeEventListener("mousedown", outside);
  }, [open]);

  const on_key = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    if ((e.target as HTMLElement).tagName === "INPUT") return;
    const items = [...(popup.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    if (items.length === 0) return;
    e.preventDefault();
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = e.key === "ArrowDown" ? (at + 1) % items.length : (at - 1 + items.length) % items.length;
    items[next]?.focus();
  };

  return (
    <div className={`menu ${className ?? ""}`}>
      <button
        ref={button}
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        aria-keyshortcuts={shortcut}
        title={title}
        onClick={() => set_open((o) => !o)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" && !open) {
            e.preventDefault();
            set_open(true);
          }
        }}
        data-testid={testid}
      >
        {label}
      </button>
      {open && (
        <div ref={popup} id={id} role="menu" className="menu-popup" onKeyDown={on_key}>
          {children(close)}
        </div>
      )}
    </div>
  );
}
