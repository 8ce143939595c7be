// The few line icons of the toolbar, drawn in the text's colour at its size. An icon is never the
// only name of a control: its words stay for screen readers (kept visually hidden) and its title.
const kPaths = {
  // A flag on its pole: a numbered marker in the list.
  marker: "M4 14V2.5M4 3h7.5l-1.8 2.75L11.5 8.5H4",
  // A bin: the selected exchanges go.
  remove: "M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4M6.5 6.5v5M9.5 6.5v5",
  // A circle struck through: the whole list emptied.
  clear: "M8 2a6 6 0 1 0 0 12A6 6 0 0 0 8 2ZM3.8 3.8l8.4 8.4",
  // A folder: the workspace.
  workspace: "M1.5 4V13h13V5.5H8L6.5 3.5h-5Z",
  // Two sheets, one over the other: the scenario, a set of rules over the workspace.
  scenario: "M8 2 1.5 5.25 8 8.5l6.5-3.25L8 2ZM1.5 8.5 8 11.75l6.5-3.25M1.5 11.5 8 14.75l6.5-3.25",
} as const;

export type IconName = keyof typeof kPaths;

export function Icon({ name }: { name: IconName }) {
  return (
    <svg className="icon" viewBox="0 0 16 16" width="1.15em" height="1.15em" aria-hidden="true" focusable="false">
      <path
        d={kPaths[name]}
        fill="none"
        stroke="currentColor"
        strokeWidth="1.4"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}
