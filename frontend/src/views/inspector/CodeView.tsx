// A read-only CodeMirror view of a body, coloured by its language, with the search hits marked.
import { css } from "@codemirror/lang-css";
import { html } from "@codemirror/lang-html";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { xml } from "@codemirror/lang-xml";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
// @codemirror/language's own dependency: the tag names its parsers emit.
import { tags } from "@lezer/highlight";
import { EditorState, type Extension } from "@codemirror/state";
import {
  Decoration,
  EditorView,
  MatchDecorator,
  ViewPlugin,
  type DecorationSet,
  type ViewUpdate,
} from "@codemirror/view";
import { useEffect, useRef } from "react";
import type { BodyLanguage } from "./body_format";

function language(lang: BodyLanguage): Extension {
  switch (lang) {
    case "json":
      return json();
    case "html":
      return html();
    case "xml":
      return xml();
    case "javascript":
      return javascript();
    case "css":
      return css();
    default:
      return [];
  }
}

function escape_regexp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function hits(term: string): Extension {
  if (!term) return [];
  const decorator = new MatchDecorator({
    regexp: new RegExp(escape_regexp(term), "gi"),
    decoration: Decoration.mark({ class: "body-hit" }),
  });
  return ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      constructor(view: EditorView) {
        this.decorations = decorator.createDeco(view);
      }
      update(u: ViewUpdate) {
        this.decorations = decorator.updateDeco(u, this.decorations);
      }
    },
    { decorations: (v) => v.decorations },
  );
}

// Token colours from the theme's variables, so light and dark read alike.
const kHighlight = HighlightStyle.define([
  { tag: [tags.string, tags.special(tags.string), tags.regexp], color: "var(--ok)" },
  { tag: [tags.number, tags.bool, tags.null, tags.atom], color: "var(--marker)" },
  { tag: [tags.propertyName, tags.attributeName, tags.tagName], color: "var(--accent)" },
  { tag: [tags.keyword, tags.operatorKeyword, tags.definitionKeyword], color: "var(--bad)" },
  { tag: [tags.comment, tags.meta, tags.processingInstruction], color: "var(--fg-muted)", fontStyle: "italic" },
  { tag: [tags.typeName, tags.className], color: "var(--warn)" },
]);

const kTheme = EditorView.theme({
  "&": { backgroundColor: "var(--bg)", color: "var(--fg)", fontSize: "12px", maxHeight: "100%" },
  ".cm-scroller": { fontFamily: "var(--mono, ui-monospace, monospace)" },
  ".cm-gutters": { backgroundColor: "var(--bg-alt)", color: "var(--fg-muted)", borderRight: "1px solid var(--border)" },
  "&.cm-focused": { outline: "2px solid var(--focus)" },
});

export function CodeView({
  text,
  lang,
  term,
  label,
}: {
  text: string;
  lang: BodyLanguage;
  term: string;
  label: string;
}) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const view = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: text,
        extensions: [
          EditorState.readOnly.of(true),
          EditorView.editable.of(false),
          EditorView.contentAttributes.of({ tabindex: "0", "aria-label": label }),
          EditorView.lineWrapping,
          language(lang),
          syntaxHighlighting(kHighlight),
          hits(term),
          kTheme,
        ],
      }),
    });
    return () => view.destroy();
  }, [text, lang, term, label]);
  return <div className="code-view" ref={host} data-testid="code-view" data-lang={lang} />;
}
