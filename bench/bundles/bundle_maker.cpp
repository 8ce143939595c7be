// Writes a scenario bundle of N block rules, each on its own host, all of them the scenario's, as
// pretty JSON (the export's form): about 250 bytes a rule, so 450,000 rules make a 112 MB file.
//   corvane_bundle_maker OUT N [NAME]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/timestamp.h"
#include "models/bundle.h"
#include "models/json_form.h"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT N [NAME]\n", argv[0]);
    return 2;
  }
  const unsigned long n = std::strtoul(argv[2], nullptr, 10);
  models::ScenarioBundle b;
  b.version = models::kBundleVersion;
  b.metadata.name = argc > 3 ? argv[3] : fmt::format("Blocked hosts {}", n);
  b.tool_states = {true, true, true, true, true};
  const auto stamp = base::Timestamp::from_unix(1'767'225'600, 0).value_or(base::Timestamp{});
  b.rules.block_list.reserve(n);
  b.scenario_rule_refs.block_list.reserve(n);
  for (unsigned long i = 0; i < n; ++i) {
    models::BlockRule rule;
    rule.common.id = fmt::format("blk-{}", i);
    rule.common.name = fmt::format("Tracker {}", i);
    rule.common.url_pattern = fmt::format("https://t{}.ads.example/*", i);
    rule.common.created_at = rule.common.updated_at = stamp;
    b.scenario_rule_refs.block_list.push_back(rule.common.id);
    b.rules.block_list.push_back(std::move(rule));
  }
  const std::string text = models::json_form::write_pretty(b);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%zu\n", text.size());
  return 0;
}
