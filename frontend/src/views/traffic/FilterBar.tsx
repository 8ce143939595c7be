// The filter bar: the query as text, its fault shown at its place, and the saved filters.
import { forwardRef, useState } from "react";
import { Menu } from "../../components/Menu";
import { useT } from "../../i18n";
import { filter } from "../../stores/filter";
import { format_filter } from "../../stores/filter_query";
import {
  clear_saved_filter_error,
  clone_saved_filter,
  create_saved_filter,
  remove_saved_filter,
  saved_filters,
  update_saved_filter,
  type SavedFilter,
} from "../../stores/saved_filters";
import { useStore } from "../../stores/store";

export function apply_saved(f: SavedFilter): void {
  const text = format_filter(f.query);
  if (text !== null) {
    filter.set_text(text);
    void filter.run();
  } else filter.set_query(f.query, `@${f.name}`);
}

export const FilterBar = forwardRef<HTMLInputElement>(function FilterBar(_props, ref) {
  const { t } = useT();
  const f = useStore(filter);
  const err = f.error;
  const message = err
    ? t(`filter.err.${err.code}`, err.params)
    : f.engine_error
      ? t("filter.engine", { message: f.engine_error })
      : null;

  return (
    <div className="filter-bar" role="search">
      <div className="filter-input">
        <div className="filter-mirror" aria-hidden="true">
          {err ? (
            <>
              {f.text.slice(0, err.start)}
              <span className="fault">{f.text.slice(err.start, err.end) || " "}</span>
            </>
          ) : null}
        </div>
        <input
          ref={ref}
          type="text"
          spellCheck={false}
          autoComplete="off"
          aria-label={t("filter.label")}
          aria-invalid={err ? true : undefined}
          aria-describedby={message ? "filter-error" : undefined}
          aria-keyshortcuts="Control+F /"
          placeholder={t("filter.placeholder")}
          value={f.text}
          data-testid="filter-input"
          onChange={(e) => filter.set_text(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void filter.run();
            if (e.key === "Escape" && f.text) {
              e.preventDefault();
              e.stopPropagation();
              filter.set_text("");
            }
          }}
        />
        {f.text && (
          <button
            type="button"
            className="filter-clear"
            aria-label={t("filter.clear")}
            title={t("filter.clear")}
            onClick={() => filter.set_text("")}
          >
            ×
          </button>
        )}
      </div>
      <SavedFilters />
      {message && (
        <div id="filter-error" className="filter-error" role="alert" data-testid="filter-error">
          {message} {err ? <span className="at">{t("filter.at", { column: err.start + 1 })}</span> : null}
        </div>
      )}
    </div>
  );
});

type Naming = { mode: "create" } | { mode: "rename" | "clone"; target: SavedFilter };

function SavedFilters() {
  const { t } = useT();
  const s = useStore(saved_filters);
  const f = useStore(filter);
  const [naming, set_naming] = useState<Naming | null>(null);
  const [name, set_name] = useState("");
  const [local_error, set_local_error] = useState<string | null>(null);

  const begin = (n: Naming, initial: string) => {
    clear_saved_filter_error();
    set_local_error(null);
    set_naming(n);
    set_name(initial);
  };

  const submit = async (close: () => void) => {
    if (!naming) return;
    let ok: unknown;
    if (naming.mode === "create") {
      if (!f.query || f.error) {
        set_local_error(t("savedFilter.needFilter"));
        return;
      }
      ok = await create_saved_filter(name, f.query);
    } else if (naming.mode === "rename") ok = await update_saved_filter(naming.target.id, name, naming.target.query);
    else ok = await clone_saved_filter(naming.target.id, name);
    if (ok !== undefined) {
      set_naming(null);
      close();
    }
  };

  const error = local_error ?? s.error;

  return (
    <Menu label={t("savedFilter.button")} testid="saved-filters" className="saved">
      {(close) =>
        naming ? (
          <form
            className="saved-form"
            onSubmit={(e) => {
              e.preventDefault();
              void submit(close);
            }}
          >
            <label>
              {t("savedFilter.name")}
              <input value={name} onChange={(e) => set_name(e.target.value)} data-testid="saved-name" maxLength={100} />
            </label>
            {error && (
              <div className="form-error" role="alert">
                {error}
              </div>
            )}
            <div className="row-buttons">
              <button type="submit">{t("savedFilter.ok")}</button>
              <button type="button" onClick={() => set_naming(null)}>
                {t("savedFilter.cancel")}
              </button>
            </div>
          </form>
        ) : (
          <>
            <button
              type="button"
              role="menuitem"
              onClick={() => begin({ mode: "create" }, "")}
              data-testid="saved-create"
            >
              {t("savedFilter.saveCurrent")}
            </button>
            {s.list.length === 0 && <div className="menu-note">{t("savedFilter.none")}</div>}
            {s.list.map((sf) => (
              <div
                key={sf.id}
                className="saved-item"
                role="group"
                aria-label={t("savedFilter.actions", { name: sf.name })}
              >
                <button
                  type="button"
                  role="menuitem"
                  className="saved-apply"
                  title={t("savedFilter.apply", { name: sf.name })}
                  onClick={() => {
                    apply_saved(sf);
                    close();
                  }}
                >
                  {sf.name}
                </button>
                <button
                  type="button"
                  role="menuitem"
                  className="small"
                  onClick={() => begin({ mode: "rename", target: sf }, sf.name)}
                >
                  {t("savedFilter.rename")}
                </button>
                <button
                  type="button"
                  role="menuitem"
                  className="small"
                  onClick={() => begin({ mode: "clone", target: sf }, t("savedFilter.copyOf", { name: sf.name }))}
                >
                  {t("savedFilter.clone")}
                </button>
                <button
                  type="button"
                  role="menuitem"
                  className="small"
                  disabled={!f.query || !!f.error}
                  onClick={() => void (f.query && update_saved_filter(sf.id, sf.name, f.query))}
                >
                  {t("savedFilter.update")}
                </button>
                <button
                  type="button"
                  role="menuitem"
                  className="small danger"
                  onClick={() => void remove_saved_filter(sf.id)}
                >
                  {t("savedFilter.remove")}
                </button>
              </div>
            ))}
            {s.error && (
              <div className="form-error" role="alert">
                {s.error}
              </div>
            )}
          </>
        )
      }
    </Menu>
  );
}
