// The passthrough policy: host patterns and allow lists, which hosts it lets through, this
// machine's own names, manual and scenario policies, the denial tally, and racing writers.
#include "state/hosts/passthrough.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "support/log_capture.h"

namespace corvane::state {
namespace {

using corvane::testing::LogCapture;

// Covers the path from typed host entries to a decision. Entries are normalised one by one, then
// as a list with a limit and without duplicates, and the result is stored in a PassthroughPolicy
// that allows_host() matches against. PassthroughControl publishes the current policy, set by hand
// or by a scenario, as an object that readers can go on holding after it is replaced. It also
// counts denials between a start and a stop call.
const std::string kHostnameMessage =
    "Invalid allowHosts entry '{}'. Use a hostname such as 'api.example.com' or a wildcard such as "
    "'*.example.com'.";

// Fills the first "{}" in a copy of the message. The entry goes in untouched, because errors quote
// it as typed, spaces and case included.
std::string hostname_error(std::string_view raw) {
  std::string out = kHostnameMessage;
  out.replace(out.find("{}"), 2, raw);
  return out;
}

TEST(NormalizeHostPattern, AcceptsAndRefuses) {
  struct Case {
    std::string raw;
    std::string expected;  // the pattern, or the whole error text
    bool ok;
  };
  // Outer spaces and trailing dots are dropped and ASCII letters lowered before an entry is
  // accepted. A star may stand only as a leading "*." with a domain after it. The bare ::1 gets
  // the message about ports, while the bracketed form gets the general one.
  const Case cases[] = {
      {" Api.Example.COM. ", "api.example.com", true},
      {"*.Example.com", "*.example.com", true},
      {"my_host.local", "my_host.local", true},
      {".a..b", ".a..b", true},  // leading dots and empty labels pass
      {"api.example.com:443",
       "Invalid allowHosts entry 'api.example.com:443'. Ports are not part of the host; list "
       "'api.example.com' rather "
       "than 'api.example.com:443'.",
       false},
      {"::1",
       "Invalid allowHosts entry '::1'. Ports are not part of the host; list 'api.example.com' rather than "
       "'api.example.com:443'.",
       false},
      {"*.", "'*.' is not a host; list the domain it should cover", false},
      {" *.. ", "'*.' is not a host; list the domain it should cover", false},
      {"*", hostname_error("*"), false},
      {"a*.example.com", hostname_error("a*.example.com"), false},
      {"*.*.example.com", hostname_error("*.*.example.com"), false},
      {" a b ", hostname_error(" a b "), false},  // quoted as typed
      {"[::1]", hostname_error("[::1]"), false},
      {"a/b", hostname_error("a/b"), false},
      {"\xc3\xa9.com", hostname_error("\xc3\xa9.com"), false},
      {"   ", "allowHosts entries must not be empty", false},
      {"...", "allowHosts entries must not be empty", false},
  };
  for (const auto& c : cases) {
    auto result = normalize_host_pattern(c.raw, "allowHosts");
    // Has to stop on a mismatch, since the next line reads either the value or the error depending
    // on c.ok.
    ASSERT_EQ(result.has_value(), c.ok) << c.raw;
    EXPECT_EQ(c.ok ? *result : result.error(), c.expected) << c.raw;
  }
  // The second argument names the setting in the message, so other lists can share this function.
  EXPECT_EQ(normalize_host_pattern("", "sslPrerequisites").error(),
            "sslPrerequisites entries must not be empty");
}

TEST(NormalizeAllowHosts, LimitAndDuplicates) {
  // Duplicates are found after normalising, so three spellings become one entry.
  EXPECT_EQ(normalize_allow_hosts({"a.com", "A.com", "a.com."}), std::vector<std::string>{"a.com"});
  std::vector<std::string> hosts(64, "same.com");
  EXPECT_TRUE(normalize_allow_hosts(hosts));
  // The limit applies to entries as received: these 65 would merge into one, yet they are refused.
  hosts.push_back("same.com");
  EXPECT_EQ(normalize_allow_hosts(hosts).error(), "allowHosts accepts at most 64 entries (received 65)");
  // One bad entry refuses the whole list, even after a good one.
  EXPECT_EQ(normalize_allow_hosts({"ok.com", "*"}).error(), hostname_error("*"));
  EXPECT_EQ(normalize_scenario_passthrough({PassthroughMode::DenyAll, {"B.com", "b.com"}}),
            (ScenarioPassthrough{PassthroughMode::DenyAll, {"b.com"}}));
}

TEST(PassthroughPolicy, AllowsHost) {
  // The patterns are normalised beforehand; allows_host() takes care of case and trailing dots in
  // the host it is asked about.
  const PassthroughPolicy policy{PassthroughMode::DenyAll, PassthroughSource::Manual,
                                 *normalize_allow_hosts({"*.Example.com", "api.other.com"})};
  struct Case {
    std::string_view host;
    bool allowed;
  };
  // The wildcard covers example.com itself and names at any depth below it, but only at a dot, so
  // badexample.com stays out. An entry without a wildcard matches that name alone: api.other.com
  // does not admit beta.api.other.com.
  const Case cases[] = {
      {"example.com", true},
      {"api.example.com", true},
      {"a.b.example.com", true},
      {"A.B.EXAMPLE.COM..", true},
      {"badexample.com", false},
      {"example.com.evil", false},
      {"api.other.com", true},
      {"api.other.com.", true},
      {"beta.api.other.com", false},
      {"other.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.allows_host(c.host), c.allowed) << c.host;
  // With an empty list, DenyAll refuses even localhost. The extra parentheses keep the macro from
  // splitting its argument at the commas inside the braces.
  EXPECT_FALSE(
      (PassthroughPolicy{PassthroughMode::DenyAll, PassthroughSource::Manual, {}}).allows_host("localhost"));
}

TEST(HostIsThisMachine, LoopbackNamesAndTheLocalAddress) {
  struct Case {
    std::string_view host;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},   {"LOCALHOST.", true},    {"127.0.0.1", true},    {"127.5.6.7", true},
      {"[::1]", true},       {"::1", true},           {"0.0.0.0", false},     {"::ffff:127.0.0.1", false},
      {"192.168.1.9", true}, {"192.168.1.10", false}, {"example.com", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_is_this_machine(c.host, "192.168.1.9"), c.local) << c.host;
  // Without a known local address, the same host is no longer recognised.
  EXPECT_FALSE(host_is_this_machine("192.168.1.9", std::nullopt));
  EXPECT_TRUE(host_is_this_machine("127.0.0.1"));
}

TEST(PassthroughControl, ManualAndScenarioPolicies) {
  LogCapture logs;
  PassthroughControl control;
  EXPECT_EQ(*control.current(), PassthroughPolicy{});

  // Refused for its port, and the policy in force stays as it was.
  auto bad = control.set_passthrough_policy(PassthroughMode::DenyAll, {"x:1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(*control.current(), PassthroughPolicy{});

  auto manual = control.set_passthrough_policy(PassthroughMode::DenyUnmatched, {"A.com", "b.com"});
  ASSERT_TRUE(manual);
  EXPECT_EQ(**manual, (PassthroughPolicy{
                          PassthroughMode::DenyUnmatched, PassthroughSource::Manual, {"a.com", "b.com"}}));
  EXPECT_EQ(
      logs.at(spdlog::level::info),
      std::vector<std::string>{"Pass-through policy updated mode=denyUnmatched source=manual allow_hosts=2"});

  control.apply_scenario_passthrough(std::nullopt);  // a manual policy stays
  // Compares pointers, not contents: the very same policy object must still be in place.
  EXPECT_EQ(control.current(), *manual);

  // Unlike an absent declaration, a present one does replace a manual policy.
  control.apply_scenario_passthrough(ScenarioPassthrough{PassthroughMode::DenyAll, {"*.s.com"}});
  const auto scenario = control.current();
  EXPECT_EQ(*scenario,
            (PassthroughPolicy{PassthroughMode::DenyAll, PassthroughSource::Scenario, {"*.s.com"}}));

  // The blank entry spoils the declaration as a whole, so its Allow mode is not applied either and
  // DenyAll stays in force.
  control.apply_scenario_passthrough(ScenarioPassthrough{PassthroughMode::Allow, {"a.com", " "}});
  EXPECT_EQ(control.current(), scenario);
  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{
                "Ignoring the active Scenario's pass-through declaration: allowHosts entries must "
                "not be empty. Containment is unchanged."});

  control.apply_scenario_passthrough(std::nullopt);  // a scenario's policy gives way to the default
  EXPECT_EQ(*control.current(), PassthroughPolicy{});
  // The pointer taken earlier still shows the old contents, so a change publishes a new policy
  // instead of editing one that readers may hold.
  EXPECT_EQ(*scenario,
            (PassthroughPolicy{PassthroughMode::DenyAll, PassthroughSource::Scenario, {"*.s.com"}}));
  EXPECT_EQ(logs.at(spdlog::level::info).back(),
            "Pass-through policy updated mode=allow source=default allow_hosts=0");
}

TEST(PassthroughControl, TheDenialTallyKeepsAThousandKeysThenOnlyCounts) {
  PassthroughControl control;
  // Tallying is ignored until a run has been started.
  control.tally_denial("GET", "http://a.test/");
  EXPECT_FALSE(control.stop_denial_tally());  // never started: nothing counted anywhere
  control.start_denial_tally();
  for (int i = 0; i < 1000; ++i) control.tally_denial("GET", "http://a.test/" + std::to_string(i));
  // A known key goes on counting when the table is full, so this one reaches 2.
  control.tally_denial("GET", "http://a.test/0");
  control.tally_denial("GET", "http://a.test/new");
  // The URL is known, but the key is method and URL together, so this is new. With /new before it,
  // the overflow comes to 2.
  control.tally_denial("POST", "http://a.test/1");
  auto tally = control.stop_denial_tally();
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->counts.size(), kMaxTalliedDenials);
  // Read after the size check, as indexing a map adds a missing key. The inner parentheses guard
  // the commas from the macro.
  EXPECT_EQ((tally->counts[{"GET", "http://a.test/0"}]), 2u);
  EXPECT_EQ(tally->overflow, 2u);
  control.start_denial_tally();  // a new run starts empty
  EXPECT_EQ(control.stop_denial_tally(), PassthroughDenialTally{});
}

TEST(PassthroughControl, ReadersNeverSeeAHalfBuiltPolicyWhileWritersRace) {
  PassthroughControl control;
  std::atomic<bool> stop{false};
  std::atomic<int> inconsistent{0};
  std::jthread reader([&] {
    while (!stop.load()) {
      // Fetched once per round so that source and hosts are read from one policy; two fetches
      // could straddle a write. The source test also skips the default policy, whose empty list
      // has no front().
      auto policy = control.current();
      // Every policy written below allows exactly the hosts it lists.
      if (policy->source == PassthroughSource::Manual && !policy->allows_host(policy->allow_hosts.front()))
        ++inconsistent;
    }
  });
  {
    constexpr int kWriters = 4;
    std::barrier start(kWriters);
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        start.arrive_and_wait();
        for (int i = 0; i < 500; ++i)
          ASSERT_TRUE(
              control.set_passthrough_policy(PassthroughMode::DenyAll, {fmt::format("h{}-{}.com", w, i)}));
      });
  }
  // Set only after the block above has joined the writers, so the reader runs for as long as they
  // write.
  stop = true;
  reader.join();
  EXPECT_EQ(inconsistent.load(), 0);
  // Which writer finishes last is open, but its final write has i = 499: "h2-499.com", say, leaves
  // "-499.com" from the dash on.
  EXPECT_EQ(control.current()->allow_hosts.front().substr(control.current()->allow_hosts.front().find('-')),
            "-499.com");
}

}  // namespace
}  // namespace corvane::state
