// An editable CodeMirror view of a script: the language coloured, the line of a compile error
// marked, Ctrl+S to save. The text lives in the editor; `onChange` hands each edit up.
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { HighlightStyle, bracketMatching, indentOnInput, syntaxHighlighting } from "@codemirror/language";
import { tags } from "@lezer/highlight";
import { Annotation, EditorState, StateEffect, StateField, type Extension } from "@codemirror/state";
import { Decoration, EditorView, keymap, lineNumbers, type DecorationSet } from "@codemirror/view";
import { useEffect, useRef } from "react";
import { rhai } from "./rhai";
import { key_matches, kSendKey } from "../../components/keys";

const kHighlight = HighlightStyle.define([
  { tag: tags.keyword, color: "var(--bad)", fontWeight: "600" },
  { tag: tags.string, color: "var(--ok)" },
  { tag: [tags.number, tags.atom, tags.bool], color: "var(--marker)" },
  { tag: tags.comment, color: "var(--fg-muted)", fontStyle: "italic" },
  { tag: tags.function(tags.variableName), color: "var(--accent)" },
  { tag: tags.standard(tags.variableName), color: "var(--warn)" },
]);

const kTheme = EditorView.theme({
  "&": { backgroundColor: "var(--bg)", color: "var(--fg)", fontSize: "12px", height: "100%" },
  ".cm-scroller": { fontFamily: "var(--mono, ui-monospace, monospace)" },
  ".cm-content": { caretColor: "var(--cursor)" },
  ".cm-gutters": { backgroundColor: "var(--bg-alt)", color: "var(--fg-muted)", borderRight: "1px solid var(--border)" },
  "&.cm-focused": { outline: "2px solid var(--focus)" },
  ".cm-error-line": { backgroundColor: "color-mix(in srgb, var(--fault) 18%, transparent)" },
  ".cm-cursor": { borderLeftColor: "var(--cursor)" },
});

const set_error_line = StateEffect.define<number | null>();

// A text put in from outside (the rule changed elsewhere) is no edit of the user's.
const from_outside = Annotation.define<boolean>();

const error_line = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(deco, tr) {
    deco = deco.map(tr.changes);
    for (const e of tr.effects) {
      if (!e.is(set_error_line)) continue;
      const n = e.value;
      if (n === null || n < 1 || n > tr.state.doc.lines) deco = Decoration.none;
      else {
        const line = tr.state.doc.line(n);
        deco = Decoration.set([
          Decoration.line({ class: "cm-error-line", attributes: { "data-testid": "script-error-line" } }).range(
            line.from,
          ),
        ]);
      }
    }
    return deco;
  },
  provide: (f) => EditorView.decorations.from(f),
});

export interface ScriptEditorProps {
  text: string;
  label: string;
  // The line the engine named in its last refusal, 1-based.
  errorLine: number | null;
  onChange(text: string): void;
  onSave(): void;
}

export function ScriptEditor({ text, label, errorLine, onChange, onSave }: ScriptEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const handlers = useRef({ onChange, onSave });
  handlers.current = { onChange, onSave };

  useEffect(() => {
    const extensions: Extension[] = [
      lineNumbers(),
      history(),
      indentOnInput(),
      bracketMatching(),
      keymap.of([
        { key: "Mod-s", preventDefault: true, run: () => (handlers.current.onSave(), true) },
        indentWithTab,
        ...defaultKeymap,
        ...historyKeymap,
      ]),
      EditorView.contentAttributes.of({ "aria-label": label, "data-testid": "script-text" }),
      EditorView.updateListener.of((u) => {
        if (u.docChanged && !u.transactions.some((tr) => tr.annotation(from_outside)))
          handlers.current.onChange(u.state.doc.toString());
      }),
      rhai,
      syntaxHighlighting(kHighlight),
      error_line,
      kTheme,
    ];
    view.current = new EditorView({ parent: host.current!, state: EditorState.create({ doc: text, extensions }) });
    return () => {
      view.current?.destroy();
      view.current = null;
    };
    // A new text from outside (another rule picked) makes a new editor; edits stay in this one.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [label]);

  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== text)
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text }, annotations: from_outside.of(true) });
  }, [text]);

  useEffect(() => {
    view.current?.dispatch({ effects: set_error_line.of(errorLine) });
  }, [errorLine, text]);

  // Escape and Ctrl+Enter belong to the editor here (Escape before Tab leaves it; Ctrl+Enter
  // makes a line), not to the form around it, which would close or save on them.
  return (
    <div
      className="script-editor"
      ref={host}
      data-testid="script-editor"
      onKeyDown={(e) => {
        if (e.key === "Escape" || key_matches(e, kSendKey)) e.stopPropagation();
      }}
    />
  );
}
