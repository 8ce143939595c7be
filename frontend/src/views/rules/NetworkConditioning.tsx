// Network conditioning: delays added before a matching request goes to its origin and before
// its answer goes back to the client.
import type { ThrottleRule } from "../../client/generated";
import { useT, type T } from "../../i18n";
import { network_conditioning } from "../../stores/rules";
import { Field } from "./Field";
import { RuleToolView, type FieldsProps } from "./RuleTool";
import { new_rule, type FieldFaults } from "./rule_form";

// A day: past it a delay is a typing slip, not a slow network.
const kMaxDelayMs = 86_400_000;

function blank(t: T): ThrottleRule {
  return {
    ...new_rule("", t("rules.newName")),
    requestDelayMs: 0,
    responseDelayMs: 1000,
  };
}

const bad_delay = (ms: number) => !Number.isInteger(ms) || ms < 0 || ms > kMaxDelayMs;

function check(rule: ThrottleRule, t: T): FieldFaults {
  const f: FieldFaults = {};
  const fault = t("rules.numberFault", { min: 0, max: kMaxDelayMs });
  if (bad_delay(rule.requestDelayMs)) f.requestDelayMs = fault;
  if (bad_delay(rule.responseDelayMs)) f.responseDelayMs = fault;
  return f;
}

function Fields({ draft, change, faults }: FieldsProps<ThrottleRule>) {
  const { t } = useT();
  const delay = (key: "requestDelayMs" | "responseDelayMs", label: string) => (
    <Field label={label} fault={faults[key]}>
      {(id) => (
        <input
          id={id}
          inputMode="numeric"
          data-testid={`field-${key}`}
          value={Number.isNaN(draft[key]) ? "" : draft[key]}
          onChange={(e) =>
            change({
              [key]: e.target.value.trim() === "" ? Number.NaN : Number(e.target.value),
            } as Partial<ThrottleRule>)
          }
        />
      )}
    </Field>
  );
  return (
    <div className="rule-row2">
      {delay("requestDelayMs", t("throttle.requestDelay"))}
      {delay("responseDelayMs", t("throttle.responseDelay"))}
    </div>
  );
}

export function NetworkConditioningTool() {
  return (
    <RuleToolView
      tool={network_conditioning}
      title="tools.networkConditioning"
      blank={blank}
      check={check}
      Fields={Fields}
      summary={(r, t) => t("throttle.summary", { request: r.requestDelayMs, response: r.responseDelayMs })}
    />
  );
}
