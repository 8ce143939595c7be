// The SSL-interception host list: canonical hosts, exact and wildcard matches, adds, re-enables,
// host and application targets, updates, removals, and racing adds of one target.
#include "state/hosts/ssl_hosts.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "state/events.h"
#include "state/recording_event_sink.h"

namespace corvane::state {
namespace {

base::Timestamp at(int64_t seconds) {
  return *base::Timestamp::from_unix(seconds);
}

SslHost entry(std::string id, std::string host, SslTargetType type = SslTargetType::Host, bool enabled = true,
              int64_t time = 1000) {
  return {std::move(id), std::move(host), type, enabled, at(time), at(time)};
}

TEST(CanonicalSslHost, Forms) {
  struct Case {
    std::string input;
    SslTargetType type;
    std::string expected;  // empty: refused
  };
  const Case cases[] = {
      {" Example.COM.. ", SslTargetType::Host, "example.com"},
      {"\u00a0My App\t", SslTargetType::Application, "My App"},
      {"My.App.", SslTargetType::Application, "My.App."},
      {"\xc3\x89XAMPLE.com", SslTargetType::Host, "\xc3\x89xample.com"},  // É is not folded
      {"*.Example.COM", SslTargetType::Host, "*.example.com"},
      {"a b/c", SslTargetType::Host, "a b/c"},  // nothing else is examined
      {"a.com . \t.", SslTargetType::Host, "a.com"},
      {"...", SslTargetType::Host, ""},
      {" . ", SslTargetType::Host, ""},
      {"   ", SslTargetType::Host, ""},
      {"  ", SslTargetType::Application, ""},
  };
  for (const auto& c : cases) {
    auto result = canonical_ssl_host(entry("id", c.input, c.type));
    if (c.expected.empty()) {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error(), "An SSL rule needs a host or an application name.");
    } else {
      ASSERT_TRUE(result) << c.input;
      EXPECT_EQ(result->host, c.expected);
    }
  }
  EXPECT_EQ(normalize_host_name(" A.B.."), " a.b");
  EXPECT_EQ(normalize_host_name(".."), "");
}

// A host is held to DNS lengths counted in characters after canonical form; an application name to
// a file name's. Neither may hold a control character.
TEST(CanonicalSslHost, LimitsAndCharacters) {
  const std::string label63(63, 'a');
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
  std::string accented63;
  for (int i = 0; i < 63; ++i) accented63 += "\xc3\xa9";
  const std::string too_long = "An SSL host cannot exceed 253 characters";
  const std::string long_label = "An SSL host cannot have a label over 63 characters";
  const std::string host_control = "An SSL host cannot contain control characters";
  const std::string app_long = "An application name cannot exceed 255 characters";
  const std::string app_control = "An application name cannot contain control characters";
  struct Case {
    std::string input;
    SslTargetType type;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {host253, SslTargetType::Host, ""},
      {" " + host253 + "... ", SslTargetType::Host, ""},  // trimmed and dots dropped before counting
      {"*." + label63 + ".com", SslTargetType::Host, ""},
      {accented63 + ".com", SslTargetType::Host, ""},
      {host253 + "d", SslTargetType::Host, too_long},
      {std::string(1'000'000, 'a'), SslTargetType::Host, too_long},
      {label63 + "a.com", SslTargetType::Host, long_label},
      {"api." + accented63 + "\xc3\xa9", SslTargetType::Host, long_label},
      {std::string("exa\0mple.com", 12), SslTargetType::Host, host_control},
      {"a\tb.com", SslTargetType::Host, host_control},
      {"a\x7f.com", SslTargetType::Host, host_control},
      {"a\xc2\x9b.com", SslTargetType::Host, host_control},
      {std::string(255, 'A'), SslTargetType::Application, ""},
      {std::string(256, 'A'), SslTargetType::Application, app_long},
      {std::string("My\0App", 6), SslTargetType::Application, app_control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    auto result = canonical_ssl_host(entry("id", c.input, c.type));
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      EXPECT_EQ(result, std::unexpected(c.refusal));
    }
  }
}

TEST(NormalizedHostMatches, ExactAndWildcard) {
  struct Case {
    std::string_view pattern, host;
    bool matches;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", false},
      {"*.example.com", "example.com", true},
      {"*.example.com", "api.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "badexample.com", false},
      {"*.", "", true},
      {"*", "x", false},
      {"*.example.com", "example.co", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalized_host_matches(c.pattern, c.host), c.matches) << c.pattern << " " << c.host;
}

struct SslHostListTest : ::testing::Test {
  SslHostListTest() { events.connect(sink); }
  Events events;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::vector<std::pair<std::size_t, std::string>> saves;  // (entries, label)
  SslHostList list{events, [this](std::vector<SslHost> hosts, std::string label) {
                     saves.emplace_back(hosts.size(), std::move(label));
                   }};
  std::size_t announced() const { return sink->payloads_of("tools:ssl-hosts-updated").size(); }
};

TEST_F(SslHostListTest, AddingATargetTwiceKeepsTheFirstEntry) {
  auto first = list.add(entry("a", " Example.COM.. "));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->host, "example.com");
  auto second = list.add(entry("b", "example.com"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "a");
  EXPECT_EQ(list.all().size(), 1u);
  EXPECT_EQ(saves, (decltype(saves){{1, "1 SSL hosts"}}));
  EXPECT_EQ(
      sink->payloads_of("tools:ssl-hosts-updated"),
      std::vector<std::string>{R"([{"id":"a","host":"example.com","targetType":"host","enabled":true,)"
                               R"("createdAt":"1970-01-01T00:16:40Z","updatedAt":"1970-01-01T00:16:40Z"}])"});
}

TEST_F(SslHostListTest, EnabledAddReenablesADisabledEntry) {
  ASSERT_TRUE(list.add(entry("old", "example.com", SslTargetType::Host, false, 100)));
  // A disabled add onto any existing entry changes nothing.
  EXPECT_EQ(list.add(entry("x", "example.com", SslTargetType::Host, false, 150))->id, "old");
  EXPECT_EQ(announced(), 1u);
  auto revived = list.add(entry("new", "example.com", SslTargetType::Host, true, 200));
  ASSERT_TRUE(revived);
  EXPECT_EQ(*revived, (SslHost{"old", "example.com", SslTargetType::Host, true, at(100), at(200)}));
  EXPECT_EQ(list.by_id("old"), *revived);
  EXPECT_EQ(list.by_id("new"), std::nullopt);
  EXPECT_EQ(announced(), 2u);
}

TEST_F(SslHostListTest, HostAndApplicationTargetsCoexist) {
  ASSERT_TRUE(list.add(entry("h", "example.com")));
  ASSERT_TRUE(list.add(entry("app", "example.com", SslTargetType::Application)));
  EXPECT_EQ(list.all().size(), 2u);
  EXPECT_EQ(list.find_for_target(entry("?", "example.com", SslTargetType::Application))->id, "app");
  EXPECT_EQ(list.find_for_target(entry("?", "example.com"), "h"), std::nullopt);
}

TEST_F(SslHostListTest, UpdateAndRemove) {
  ASSERT_TRUE(list.add(entry("a", "a.com")));
  ASSERT_TRUE(list.add(entry("b", "b.com")));
  const auto before = announced();

  auto clash = list.update(entry("b", "A.com."));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "An SSL rule for a.com already exists (a).");
  EXPECT_EQ(list.update(entry("nobody", "c.com")), false);
  EXPECT_FALSE(list.update(entry("b", " ")));
  EXPECT_FALSE(list.remove("nobody"));
  EXPECT_EQ(announced(), before);  // refused or empty operations announce nothing

  // Its own target again is fine; every field is taken as sent.
  SslHost changed{"b", "B.com", SslTargetType::Host, false, at(5), at(6)};
  EXPECT_EQ(list.update(changed), true);
  changed.host = "b.com";
  EXPECT_EQ(list.by_id("b"), changed);
  EXPECT_TRUE(list.remove("a"));
  EXPECT_EQ(list.all(), std::vector<SslHost>{changed});
  EXPECT_EQ(announced(), before + 2);
  EXPECT_EQ(saves.back(), (std::pair<std::size_t, std::string>{1, "1 SSL hosts"}));
}

TEST_F(SslHostListTest, MatchWalksEnabledEntries) {
  list.load({entry("1", "*.example.com"), entry("2", "off.com", SslTargetType::Host, false),
             entry("3", "Chrome", SslTargetType::Application)});
  EXPECT_TRUE(saves.empty());
  EXPECT_EQ(announced(), 0u);
  EXPECT_EQ(list.match("a.example.com", std::nullopt), SslHostMatch::Host);
  EXPECT_EQ(list.match("a.example.com", "Chrome"), SslHostMatch::Host);
  EXPECT_EQ(list.match("off.com", std::nullopt), SslHostMatch::None);
  EXPECT_EQ(list.match("other.com", "Chrome"), SslHostMatch::Application);
  EXPECT_EQ(list.match("other.com", "chrome"), SslHostMatch::None);
}

TEST_F(SslHostListTest, RacingAddsOfOneTargetLeaveOneEntry) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  {
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        ids[t] = list.add(entry("id" + std::to_string(t), t % 2 ? "Race.com" : "race.com."))->id;
      });
  }
  EXPECT_EQ(list.all().size(), 1u);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(announced(), 1u);
}

}  // namespace
}  // namespace corvane::state
