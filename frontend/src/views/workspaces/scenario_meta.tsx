// A scenario's description as its forms edit it: the name, acceptance criteria, expected outcome
// and ticket.
import type { Scenario } from "../../client/generated";
import { useT } from "../../i18n";

export interface Meta {
  name: string;
  acceptanceCriteria: string;
  expectedOutcome: string;
  ticketUrl: string;
}

export const meta_of = (s: Scenario): Meta => ({
  name: s.name,
  acceptanceCriteria: s.acceptanceCriteria ?? "",
  expectedOutcome: s.expectedOutcome ?? "",
  ticketUrl: s.ticketUrl ?? "",
});

// The engine trims and checks every field; a blank optional text clears it.
export const meta_input = (m: Meta) => ({
  name: m.name,
  acceptanceCriteria: m.acceptanceCriteria || null,
  expectedOutcome: m.expectedOutcome || null,
  ticketUrl: m.ticketUrl || null,
});

export function MetaFields({ meta, change }: { meta: Meta; change(m: Partial<Meta>): void }) {
  const { t } = useT();
  return (
    <>
      <label className="ws-field">
        {t("ws.name")}
        <input data-testid="sc-field-name" value={meta.name} onChange={(e) => change({ name: e.target.value })} />
      </label>
      <label className="ws-field">
        {t("sc.acceptance")}
        <textarea
          rows={2}
          data-testid="sc-field-acceptance"
          value={meta.acceptanceCriteria}
          onChange={(e) => change({ acceptanceCriteria: e.target.value })}
        />
      </label>
      <label className="ws-field">
        {t("sc.expected")}
        <textarea
          rows={2}
          data-testid="sc-field-expected"
          value={meta.expectedOutcome}
          onChange={(e) => change({ expectedOutcome: e.target.value })}
        />
      </label>
      <label className="ws-field">
        {t("sc.ticket")}
        <input
          data-testid="sc-field-ticket"
          value={meta.ticketUrl}
          placeholder="https://"
          onChange={(e) => change({ ticketUrl: e.target.value })}
        />
      </label>
    </>
  );
}
