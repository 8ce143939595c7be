// A menu opened at the pointer (a right click) or at an element (the context-menu key): arrows
// move between its items, Escape or a click elsewhere closes it, and the focus goes back to where
// it was. Items are buttons with the menuitem or menuitemcheckbox role.
import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import "./context_menu.css";

export interface ContextMenuProps {
  x: number;
  y: number;
  label: string;
  onClose(): void;
  children: ReactNode;
  testid?: string;
}

const kItems = '[role="menuitem"]:not(:disabled), [role="menuitemcheckbox"]:not(:disabled)';

export function ContextMenu({ x, y, label, onClose, children, testid }: ContextMenuProps) {
  const popup = useRef<HTMLDivElement>(null);
  const back = useRef<HTMLElement | null>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    // Kept inside the window.
    const el = popup.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    el.style.left = `${Math.max(0, Math.min(x, window.innerWidth - r.width - 4))}px`;
    el.style.top = `${Math.max(0, Math.min(y, window.innerHeight - r.height - 4))}px`;
  }, [x, y]);

  useEffect(() => {
    back.current = document.activeElement as HTMLElement | null;
    popup.current?.querySelector<HTMLElement>(kItems)?.focus();
    const outside = (e: MouseEvent) => {
      if (!popup.current?.contains(e.target as Node)) close.current();
    };
    const gone = () => close.current();
    window.addEventListener("mousedown", outside);
    window.addEventListener("blur", gone);
    window.addEventListener("resize", gone);
    return () => {
      window.removeEventListener("mousedown", outside);
      window.removeEventListener("blur", gone);
      window.removeEventListener("resize", gone);
      back.current?.focus?.();
    };
  }, []);

  const on_key = (e: React.KeyboardEvent) => {
    e.stopPropagation();
    if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      onClose();
      return;
    }
    const items = [...(popup.current?.querySelectorAll<HTMLElement>(kItems) ?? [])];
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next =
      e.key === "ArrowDown"
        ? (at + 1) % items.length
        : e.key === "ArrowUp"
          ? (at - 1 + items.length) % items.length
          : e.key === "Home"
            ? 0
            : e.key === "End"
              ? items.length - 1
              : null;
    if (next === null) return;
    e.preventDefault();
    items[next]?.focus();
  };

  return (
    <div
      ref={popup}
      role="menu"
      aria-label={label}
      className="menu-popup context-menu"
      style={{ left: x, top: y }}
      onKeyDown={on_key}
      onContextMenu={(e) => e.preventDefault()}
      data-testid={testid}
    >
      {children}
    </div>
  );
}
