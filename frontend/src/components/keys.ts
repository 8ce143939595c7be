// Matching a key press against an accelerator as the page writes them ("Control+Shift+K").

// Sends or saves the form the focus is in: the replay editor, a paused exchange, a rule.
export const kSendKey = "Control+Enter";

// "Control+Shift+K": Control stands for Command on a Mac as well; the other modifiers must match.
// A key typed with Shift on most layouts ("?") names no Shift.
export function key_matches(
  e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey">,
  accelerator: string,
): boolean {
  const parts = accelerator.split("+");
  const key = parts.pop()!;
  const want = new Set(parts);
  if ((e.ctrlKey || e.metaKey) !== want.has("Control")) return false;
  if (e.altKey !== want.has("Alt")) return false;
  const shifted = key.length === 1 && key.toLowerCase() === key.toUpperCase() && !/[0-9/ ]/.test(key);
  if (!shifted && e.shiftKey !== want.has("Shift")) return false;
  return key.length === 1 ? e.key.toLowerCase() === key.toLowerCase() : e.key === key;
}
