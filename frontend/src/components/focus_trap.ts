// Tab and Shift+Tab go round a dialog instead of into the window behind it.
const kFocusable = 'button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function keep_focus_inside(e: React.KeyboardEvent, box: HTMLElement | null): void {
  if (!box) return;
  const all = [...box.querySelectorAll<HTMLElement>(kFocusable)].filter(
    (el) => !el.hasAttribute("disabled") && el.tabIndex >= 0,
  );
  const first = all[0];
  const last = all[all.length - 1];
  if (!first || !last) return;
  // From the dialog itself (where it puts the focus when nothing in it takes it) Shift+Tab would
  // leave for the window behind.
  const at = document.activeElement;
  if (e.shiftKey && (at === first || at === box)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && at === last) {
    e.preventDefault();
    first.focus();
  }
}
