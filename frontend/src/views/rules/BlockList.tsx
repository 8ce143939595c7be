// Block list: turn matching requests away (403, a closed connection, or a hold then a drop),
// from any client or one application or address, with a warning when HTTPS the proxy does not
// decrypt would slip past the rule.
import { useEffect, useState } from "react";
import { invoke } from "../../client";
import type { BlockAction, BlockClientTarget, BlockRule, BlockTunnelGap } from "../../client/generated";
import { useT, type T } from "../../i18n";
import { block_list } from "../../stores/rules";
import { Field } from "./Field";
import { RuleToolView, type FieldsProps } from "./RuleTool";
import { new_rule, type FieldFaults } from "./rule_form";

// The engine's bound on a hold, in milliseconds.
const kMaxHoldMs = 300_000;

function blank(t: T): BlockRule {
  return {
    ...new_rule("", t("rules.newName")),
    action: { type: "forbidden" },
    client: null,
  };
}

function check(rule: BlockRule, t: T): FieldFaults {
  const f: FieldFaults = {};
  const a = rule.action;
  if (a?.type === "hang" && (!Number.isInteger(a.holdMs) || a.holdMs < 1 || a.holdMs > kMaxHoldMs))
    f.holdMs = t("rules.numberFault", { min: 1, max: kMaxHoldMs });
  const c = rule.client;
  if (c && (c.type === "application" ? c.name : c.ip).trim() === "") f.client = t("rules.required");
  return f;
}

function Fields({ draft, change, faults }: FieldsProps<BlockRule>) {
  const { t } = useT();
  const action = draft.action ?? { type: "forbidden" };
  const client = draft.client ?? null;
  const set_action = (type: BlockAction["type"]) =>
    change({ action: type === "hang" ? { type, holdMs: action.type === "hang" ? action.holdMs : 90_000 } : { type } });
  const set_client = (type: "" | BlockClientTarget["type"]) => {
    const value = client ? (client.type === "application" ? client.name : client.ip) : "";
    change({ client: type === "" ? null : type === "application" ? { type, name: value } : { type, ip: value } });
  };
  return (
    <>
      <div className="rule-row2">
        <Field label={t("blockList.action")}>
          {(id) => (
            <select
              id={id}
              data-testid="field-action"
              value={action.type}
              onChange={(e) => set_action(e.target.value as BlockAction["type"])}
            >
              <option value="forbidden">{t("blockList.forbidden")}</option>
              <option value="closeConnection">{t("blockList.closeConnection")}</option>
              <option value="hang">{t("blockList.hang")}</option>
            </select>
          )}
        </Field>
        {action.type === "hang" && (
          <Field label={t("blockList.holdMs")} fault={faults.holdMs}>
            {(id) => (
              <input
                id={id}
                inputMode="numeric"
                data-testid="field-holdMs"
                value={Number.isNaN(action.holdMs) ? "" : action.holdMs}
                onChange={(e) => change({ action: { type: "hang", holdMs: Number(e.target.value) } })}
              />
            )}
          </Field>
        )}
      </div>
      <div className="rule-row2">
        <Field label={t("blockList.client")}>
          {(id) => (
            <select
              id={id}
              data-testid="field-client"
              value={client?.type ?? ""}
              onChange={(e) => set_client(e.target.value as "" | BlockClientTarget["type"])}
            >
              <option value="">{t("blockList.anyClient")}</option>
              <option value="application">{t("blockList.application")}</option>
              <option value="remoteIp">{t("blockList.remoteIp")}</option>
            </select>
          )}
        </Field>
        {client && (
          <Field label={t("blockList.clientValue")} fault={faults.client}>
            {(id) => (
              <input
                id={id}
                data-testid="field-clientValue"
                value={client.type === "application" ? client.name : client.ip}
                onChange={(e) =>
                  change({
                    client:
                      client.type === "application"
                        ? { type: "application", name: e.target.value }
                        : { type: "remoteIp", ip: e.target.value },
                  })
                }
              />
            )}
          </Field>
        )}
      </div>
    </>
  );
}

export const is_plain_http = (pattern: string) => /^http:\/\//i.test(pattern.trim());

// The engine's answer for the pattern and method as typed; null when nothing slips past.
function TunnelGap({ draft }: { draft: BlockRule }) {
  const { t } = useT();
  const [gap, set_gap] = useState<BlockTunnelGap | null>(null);
  const { urlPattern, method } = draft;
  useEffect(() => {
    let live = true;
    if (urlPattern.trim() === "") {
      set_gap(null);
      return;
    }
    const timer = setTimeout(() => {
      invoke("check_block_rule_tunnel_gap", { urlPattern, method: method ?? null }).then(
        (g) => live && set_gap(g),
        // A pattern the engine refuses has its fault at the field already.
        () => live && set_gap(null),
      );
    }, 120);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [urlPattern, method]);
  if (!gap) return null;
  // A plain-HTTP rule acts on what it names; the engine's answer is then only about HTTPS to
  // the same host, which such a pattern never matches whether or not it is decrypted.
  if (is_plain_http(urlPattern))
    return (
      <p className="rule-info" role="note" data-testid="tunnel-gap" data-plain="">
        {t("blockList.gapPlain", { host: gap.host })}
      </p>
    );
  return (
    <div className="rule-warning" role="note" data-testid="tunnel-gap">
      <p>{t("blockList.gap", { host: gap.host, port: gap.port })}</p>
      {gap.methodFiltered && <p>{t("blockList.gapMethod")}</p>}
      {gap.patternExcludesTunnel && <p>{t("blockList.gapPattern")}</p>}
    </div>
  );
}

export function BlockListTool() {
  return (
    <RuleToolView
      tool={block_list}
      title="tools.blockList"
      blank={blank}
      check={check}
      Fields={Fields}
      Notice={TunnelGap}
      summary={(r, t) => t(`blockList.${r.action?.type ?? "forbidden"}`)}
    />
  );
}
