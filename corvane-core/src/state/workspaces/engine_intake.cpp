// The rule engine as the loaders' intake.

#include "rules/engine.h"
#include "state/workspaces/rule_intake.h"

namespace corvane::state {
namespace {

class EngineIntake final : public RuleIntake {
 public:
  explicit EngineIntake(std::shared_ptr<rules::RuleEngine> engine) : engine_(std::move(engine)) {}

  void bulk_load(const std::function<void()>& load) override {
    // The clear belongs inside: its snapshot rebuilds wait with the rest, so traffic never sees
    // the emptied tools between the clear and the load.
    engine_->bulk_load([&] {
      engine_->clear_all();
      load();
    });
  }
  std::expected<void, std::string> add(models::AnyRule rule) override {
    return std::visit([&](auto one) { return engine_->add(std::move(one)); }, std::move(rule));
  }
  std::size_t rule_count(models::RuleKind kind) const override {
    return models::visit_rule_kind(
        kind, [&]<class Rule>(std::type_identity<Rule>) { return engine_->list<Rule>().size(); });
  }
  void set_active_rules(const models::ScenarioRuleRefs& rules,
                        const models::ScenarioToolStates& tools) override {
    engine_->set_active_rule_refs(rules, tools);
  }

 private:
  std::shared_ptr<rules::RuleEngine> engine_;
};

}  // namespace

std::shared_ptr<RuleIntake> engine_rule_intake(std::shared_ptr<rules::RuleEngine> engine) {
  return std::make_shared<EngineIntake>(std::move(engine));
}

}  // namespace corvane::state
