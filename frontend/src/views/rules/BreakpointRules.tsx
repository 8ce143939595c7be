// The breakpoint rules as a rule tool: what each pauses (requests, responses or both) beside the
// fields every rule has.
import type { BreakpointRule } from "../../client/generated";
import { useT, type T } from "../../i18n";
import { breakpoint_rules } from "../../stores/breakpoints";
import { new_id } from "../../stores/rules";
import { RuleToolView, type FieldsProps } from "./RuleTool";
import { new_rule } from "./rule_form";

function blank(t: T): BreakpointRule {
  return {
    ...new_rule(new_id(), t("bp.newName")),
    breakRequest: true,
    breakResponse: false,
  };
}

// What a rule acts on, for its line in the list.
export function phases(request: boolean, response: boolean, t: T): string {
  if (request && response) return t("live.onBoth");
  if (request) return t("live.onRequests");
  if (response) return t("live.onResponses");
  return t("live.onNothing");
}

function Fields({ draft, change }: FieldsProps<BreakpointRule>) {
  const { t } = useT();
  return (
    <fieldset className="rule-source" data-testid="breakpoint-phases">
      <legend>{t("bp.pause")}</legend>
      <label>
        <input
          type="checkbox"
          data-testid="field-breakRequest"
          checked={draft.breakRequest}
          onChange={(e) => change({ breakRequest: e.target.checked })}
        />
        {t("bp.breakRequest")}
      </label>
      <label>
        <input
          type="checkbox"
          data-testid="field-breakResponse"
          checked={draft.breakResponse}
          onChange={(e) => change({ breakResponse: e.target.checked })}
        />
        {t("bp.breakResponse")}
      </label>
    </fieldset>
  );
}

// A rule that pauses neither is kept as the user made it, with a word that it does nothing.
function Notice({ draft }: { draft: BreakpointRule }) {
  const { t } = useT();
  if (draft.breakRequest || draft.breakResponse) return null;
  return (
    <div className="rule-warning" role="note" data-testid="breakpoint-pauses-nothing">
      <p>{t("bp.pausesNothingHint")}</p>
    </div>
  );
}

export function BreakpointRules() {
  return (
    <RuleToolView
      tool={breakpoint_rules}
      title="tools.breakpoints"
      blank={blank}
      Fields={Fields}
      Notice={Notice}
      summary={(r, t) => phases(r.breakRequest, r.breakResponse, t)}
    />
  );
}
