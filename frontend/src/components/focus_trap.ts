// Tab and Shift+Tab go round a dialog instead of into the window behind it.
const kFocusable = 'button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function keep_focus_inside(e: React.KeyboardEvent, box: HTMLElement | null): void {
  if (!box) return;
  const all = [...box.querySelectorAll<HTMLElement>(kFocusable)].filter((el) => !el.hasAttribute("disabled") && el.tabIndex >= 0);
  const first = all[0];
  const last = all[all.length - 1];
  if (!first || !last) return;
  if (e.shiftKey && document.activeElement === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault();
    first.focus();
  }
}
