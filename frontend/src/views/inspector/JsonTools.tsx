// The JSON workbench: format with counts, an expandable tree, jq and JSONPath with their errors at
// their place, the inferred schema. Beside every JSON body and alone in the "jsonTools" window.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useMemo, useRef, useState } from "react";
import { useT, type T, type TextKey } from "../../i18n";
import {
  JsonToolsStore,
  visible_nodes,
  type JsonMode,
  type JsonToolsError,
  type JsonTree,
} from "../../stores/json_tools";
import { useStore } from "../../stores/store";
import { char_index_of_byte } from "./body_format";
import { CodeView } from "./CodeView";

const kModes: JsonMode[] = ["tree", "format", "jq", "jsonpath", "schema"];

export function error_text(t: T, e: JsonToolsError): string {
  switch (e.kind) {
    case "invalidInput":
      return t("json.err.invalidInput", { message: e.message ?? "", line: e.line ?? 0, column: e.column ?? 0 });
    case "invalidQuery":
      return e.offset === undefined
        ? t("json.err.invalidQueryNoPos", { message: e.message ?? "" })
        : t("json.err.invalidQuery", { message: e.message ?? "", offset: e.offset });
    case "inputTooLarge":
      return t("json.err.inputTooLarge", { bytes: e.bytes ?? 0, limit: e.limit ?? 0 });
    case "nestingTooDeep":
      return t("json.err.nestingTooDeep", { depth: e.depth ?? 0, limit: e.limit ?? 0 });
    case "timedOut":
      return t("json.err.timedOut", { seconds: e.seconds ?? 5 });
    case "busy":
      return t("json.err.busy");
    default:
      return e.message ?? e.kind;
  }
}

// The query with the place the engine stopped at underlined.
function QueryFault({ query, offset }: { query: string; offset: number }) {
  const at = char_index_of_byte(query, offset);
  return (
    <code className="json-fault-query" data-testid="json-fault-query">
      {query.slice(0, at)}
      <span className="json-fault-at" data-testid="json-fault-at">
        {query.slice(at, at + 1) || " "}
      </span>
      {query.slice(at + 1)}
    </code>
  );
}

function Tree({ tree }: { tree: JsonTree }) {
  const { t } = useT();
  const [open, setOpen] = useState<Set<string>>(() => new Set([tree.root.path]));
  const [cursor, setCursor] = useState(0);
  const rows = useMemo(() => visible_nodes(tree.root, open), [tree, open]);
  const scroller = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 20,
    overscan: 15,
  });
  const toggle = (path: string, want?: boolean) =>
    setOpen((o) => {
      const n = new Set(o);
      if (want ?? !n.has(path)) n.add(path);
      else n.delete(path);
      return n;
    });
  const on_key = (e: React.KeyboardEvent) => {
    const row = rows[cursor];
    let next = cursor;
    if (e.key === "ArrowDown") next = Math.min(rows.length - 1, cursor + 1);
    else if (e.key === "ArrowUp") next = Math.max(0, cursor - 1);
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = rows.length - 1;
    else if (row && (e.key === "ArrowRight" || e.key === "ArrowLeft" || e.key === "Enter" || e.key === " ")) {
      if (row.node.childCount > 0)
        toggle(row.node.path, e.key === "ArrowRight" ? true : e.key === "ArrowLeft" ? false : undefined);
    } else return;
    e.preventDefault();
    setCursor(next);
    v.scrollToIndex(next);
  };
  return (
    <>
      <p className="muted json-tree-count">
        {t("json.treeCount", { count: tree.nodeCount })}
        {tree.truncated ? ` · ${t("json.treeTruncated")}` : ""}
      </p>
      <div
        className="json-tree"
        ref={scroller}
        role="tree"
        tabIndex={0}
        aria-label={t("json.tree")}
        onKeyDown={on_key}
        data-testid="json-tree"
        aria-activedescendant={rows[cursor] ? `jt-${cursor}` : undefined}
      >
        <div style={{ height: v.getTotalSize(), position: "relative" }}>
          {v.getVirtualItems().map((item) => {
            const { node, depth } = rows[item.index]!;
            const expandable = node.childCount > 0;
            const is_open = open.has(node.path);
            return (
              <div
                key={node.path}
                id={`jt-${item.index}`}
                role="treeitem"
                aria-level={depth + 1}
                aria-expanded={expandable ? is_open : undefined}
                aria-selected={item.index === cursor}
                className={`json-node${item.index === cursor ? " cursor" : ""}`}
                data-path={node.path}
                style={{
                  position: "absolute",
                  top: 0,
                  transform: `translateY(${item.start}px)`,
                  paddingLeft: 6 + depth * 14,
                }}
                onClick={() => {
                  setCursor(item.index);
                  if (expandable) toggle(node.path);
                }}
              >
                <span className="json-twisty">{expandable ? (is_open ? "▾" : "▸") : ""}</span>
                {node.key !== undefined && <span className="json-key">{node.key}: </span>}
                {node.index !== undefined && <span className="json-key">{node.index}: </span>}
                <span className={`json-val json-${node.kind}`}>{node.preview}</span>
                {expandable && node.children.length < node.childCount && is_open && (
                  <span className="muted"> {t("json.childrenCut")}</span>
                )}
              </div>
            );
          })}
        </div>
      </div>
    </>
  );
}

export function JsonTools({ input, compact = false }: { input: string; compact?: boolean }) {
  const { t } = useT();
  const store = useMemo(() => new JsonToolsStore(), []);
  const s = useStore(store);
  const [mode, setMode] = useState<JsonMode>("tree");
  const [query, setQuery] = useState(".");
  const [path, setPath] = useState("$");
  const [indent, setIndent] = useState(2);
  const [minify, setMinify] = useState(false);
  const [sortKeys, setSortKeys] = useState(false);
  const [asked, setAsked] = useState("");

  const run = (m: JsonMode = mode) => {
    const q = m === "jq" ? query : path;
    setAsked(q);
    void store.run(m, input, q, { indent, minify, sortKeys });
  };
  // The tree, format and schema follow the document and the options at once; queries run on Enter.
  useEffect(() => {
    if (mode === "tree" || mode === "format" || mode === "schema") run(mode);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [input, mode, indent, minify, sortKeys]);

  const query_mode = mode === "jq" || mode === "jsonpath";
  return (
    <section className={`json-tools${compact ? " compact" : ""}`} aria-label={t("json.label")} data-testid="json-tools">
      <div className="json-bar" role="tablist" aria-label={t("json.modes")}>
        {kModes.map((m) => (
          <button
            key={m}
            role="tab"
            aria-selected={mode === m}
            className={mode === m ? "on" : ""}
            onClick={() => setMode(m)}
            data-testid={`json-mode-${m}`}
          >
            {t(`json.mode.${m}` as TextKey)}
          </button>
        ))}
      </div>
      {(mode === "format" || mode === "schema" || query_mode) && (
        <div className="json-options">
          <label>
            {t("json.indent")}{" "}
            <input
              type="number"
              min={0}
              max={8}
              value={indent}
              onChange={(e) => setIndent(Number(e.target.value) || 0)}
              disabled={minify}
            />
          </label>
          <label>
            <input type="checkbox" checked={minify} onChange={(e) => setMinify(e.target.checked)} /> {t("json.minify")}
          </label>
          <label>
            <input type="checkbox" checked={sortKeys} onChange={(e) => setSortKeys(e.target.checked)} />{" "}
            {t("json.sortKeys")}
          </label>
        </div>
      )}
      {query_mode && (
        <form
          className="json-query"
          onSubmit={(e) => {
            e.preventDefault();
            run();
          }}
        >
          <input
            aria-label={mode === "jq" ? t("json.jqLabel") : t("json.pathLabel")}
            data-testid="json-query"
            value={mode === "jq" ? query : path}
            onChange={(e) => (mode === "jq" ? setQuery(e.target.value) : setPath(e.target.value))}
            spellCheck={false}
          />
          <button type="submit" data-testid="json-run">
            {t("json.run")}
          </button>
        </form>
      )}
      {s.busy && <p className="muted">{t("json.working")}</p>}
      {s.error && (
        <div role="alert" className="json-error" data-testid="json-error" data-kind={s.error.kind}>
          <p>{error_text(t, s.error)}</p>
          {s.error.kind === "invalidQuery" && s.error.offset !== undefined && (
            <QueryFault query={asked} offset={s.error.offset} />
          )}
        </div>
      )}
      {!s.busy && !s.error && mode === "tree" && s.tree && <Tree tree={s.tree} />}
      {!s.busy && !s.error && (mode === "format" || mode === "schema") && s.output !== null && (
        <>
          {mode === "format" && s.stats && (
            <dl className="json-stats" data-testid="json-stats">
              {(Object.keys(s.stats) as (keyof typeof s.stats)[]).map((k) => (
                <div key={k}>
                  <dt>{t(`json.stat.${k}` as TextKey)}</dt>
                  <dd>{s.stats![k]}</dd>
                </div>
              ))}
            </dl>
          )}
          <CodeView
            text={s.output}
            lang="json"
            term=""
            label={t(mode === "format" ? "json.formatted" : "json.schema")}
          />
        </>
      )}
      {!s.busy && !s.error && query_mode && s.matches && (
        <div className="json-matches" data-testid="json-matches">
          <p className="muted">
            {t("json.matchCount", { count: s.matches.length })}
            {s.truncated ? ` · ${t("json.matchesCut")}` : ""}
          </p>
          <ol>
            {s.matches.slice(0, 500).map((m, i) => (
              <li key={i}>
                {m.path && <code className="json-key">{m.path}</code>} <pre className="json-match">{m.value}</pre>
              </li>
            ))}
          </ol>
        </div>
      )}
    </section>
  );
}

// The "jsonTools" window: a document typed or pasted, and the same workbench.
export function JsonToolsWindow() {
  const { t } = useT();
  const [text, setText] = useState("");
  const [input, setInput] = useState("");
  return (
    <main className="json-window" data-testid="json-tools-window">
      <h1>{t("tools.jsonTools")}</h1>
      <textarea
        aria-label={t("json.input")}
        value={text}
        onChange={(e) => setText(e.target.value)}
        spellCheck={false}
        placeholder={t("json.inputHint")}
      />
      <button onClick={() => setInput(text)} data-testid="json-load">
        {t("json.load")}
      </button>
      {input && <JsonTools input={input} />}
    </main>
  );
}
