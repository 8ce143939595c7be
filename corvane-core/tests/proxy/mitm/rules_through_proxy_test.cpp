// Decrypted traffic under every request rule as a user sees it: curl through the real proxy on
// 127.0.0.1 with the run's CA file, over HTTP/1.1 and HTTP/2 inside the tunnel, the engine's own
// request handlers, and a TLS origin of ours that echoes what reached it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/limits.h"
#include "certs/manager.h"
#include "certs/test_ca_support.h"
#include "proxy/echo_origin.h"
#include "proxy/mitm/every_rule.h"
#include "proxy/running_proxy.h"
#include "proxy/script_fakes.h"
#include "proxy/test_ca_upstream.h"
#include "rules/rule_fixtures.h"
#include "state/app_state.h"
#include "state/hosts/ssl_hosts.h"
#include "state/recording_event_sink.h"
#include "state/traffic/breakpoints.h"
#include "state/traffic/traffic_store.h"
#include "support/files.h"
#include "support/tool_switches.h"

namespace corvane::proxy::mitm::curl_rules {
namespace {

using models::ToolName;
using namespace std::chrono_literals;

// Every byte value twice around a blank line; a header value in UTF-8.
const std::string kBody = [] {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes + "\r\n\r\n" + bytes;
}();
const std::string kReversed(kBody.rbegin(), kBody.rend());
const std::string kFileName = "r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.pdf";

// The value of `name` in a header dump that curl wrote with -D; "<absent>" when it has none.
std::string dumped_header(const std::string& dump, std::string_view name) {
  std::size_t at = 0;
  while (at < dump.size()) {
    const std::size_t end = dump.find("\r\n", at);
    const std::string_view line(dump.data() + at, (end == std::string::npos ? dump.size() : end) - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::equals_ignore_ascii_case(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return "<absent>";
}

class InterceptedRulesThroughCurl : public ::testing::Test {
 protected:
  InterceptedRulesThroughCurl()
      : proxy_(runs_, [this](const std::shared_ptr<const ProxyServices>& services) {
          return testing::engine_interception(services, ca_.pem());
        }) {
    EXPECT_TRUE(testing::intercept_host(proxy_.state(), "localhost"));
    proxy_.state().events().connect(window_);  // a window that shows breakpoint hits
    ca_file_ = certs::manager::ca_cert_file(proxy_.data_dir()).string();
    body_file_ = proxy_.data_dir() / "sent.bin";
    corvane::testing::put_file(body_file_, kBody);
  }

  void add_every_rule() { testing::add_every_request_rule(proxy_.state(), *runs_, kBody, kReversed); }

  struct Answer {
    std::string status;
    std::string body;
    std::string headers;  // as curl dumped them, the answer to the CONNECT left out
  };

  // One POST of the body file with the UTF-8 header through the proxy; a breakpoint hit, when the
  // request parks at one, is let through from here while curl waits.
  Answer post(const std::string& version, const std::string& url, bool resume_breakpoint,
              const std::filesystem::path& sent = {}) {
    const auto out = proxy_.data_dir() / "answer.bin";
    const auto dump = proxy_.data_dir() / "answer.headers";
    std::filesystem::remove(out);
    std::filesystem::remove(dump);
    auto status = std::async(std::launch::async, [&] {
      return proxy_.curl(
          fmt::format("{} --cacert '{}' --data-binary '@{}' -H 'Content-Type: "
                      "application/octet-stream' -H 'X-File: {}' -o '{}' -D '{}' -w "
                      "'%{{http_code}}' '{}'",
                      version, ca_file_, (sent.empty() ? body_file_ : sent).string(), kFileName, out.string(),
                      dump.string(), url));
    });
    if (resume_breakpoint) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      std::vector<state::PendingBreakpointSnapshot> pending;
      while ((pending = proxy_.state().breakpoints().pending()).empty() &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      EXPECT_EQ(pending.size(), 1u);
      if (!pending.empty()) {
        state::BreakpointAction action;
        action.hit_id = pending[0].hit.id;
        action.continue_request = true;
        EXPECT_TRUE(proxy_.state().resolve_breakpoint(action));
      }
    }
    std::string code = status.get();
    std::string headers = corvane::testing::file_text(dump);
    const std::size_t connect_end = headers.find("\r\n\r\n");
    if (headers.starts_with("HTTP/1.1 200") && connect_end != std::string::npos)
      headers.erase(0, connect_end + 4);
    return {std::move(code), corvane::testing::file_text(out), std::move(headers)};
  }

  // The stored exchange whose URL is `url`, once its answer is recorded.
  std::optional<models::RequestDetails> stored(const std::string& url) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& summary : proxy_.state().traffic().get_all_summaries()) {
        if (summary.url != url) continue;
        auto details = proxy_.state().traffic().get_request_details(summary.id);
        if (details && details->response) return details;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  corvane::testing::TestCa ca_;
  corvane::testing::IssuedCert cert_ = ca_.issue({});
  std::shared_ptr<testing::RecordingScriptRuns> runs_ = std::make_shared<testing::RecordingScriptRuns>();
  std::shared_ptr<state::RecordingEventSink> window_ = std::make_shared<state::RecordingEventSink>();
  test::RunningProxy proxy_;
  std::string ca_file_;
  std::filesystem::path body_file_;
};

TEST_F(InterceptedRulesThroughCurl, BodiesAndHeaderBytesPassExactlyUnderEveryRuleOverBothProtocols) {
  corvane::testing::EchoOrigin origin({.cert = &cert_});
  add_every_rule();

  struct Case {
    std::string path;
    std::string status;
    std::string answer;                    // what curl wrote out
    std::optional<std::string> at_origin;  // the body the origin echoed; none: never asked
    std::vector<ToolName> request_tools;
    std::vector<ToolName> response_tools;
  };
  const Case cases[] = {
      {"/plain", "200", kBody, kBody, {}, {}},
      {"/block",
       "403",
       "Request blocked by block list rule",
       std::nullopt,
       {ToolName::BlockList},
       {ToolName::BlockList}},
      {"/mocked", "200", kBody, std::nullopt, {}, {ToolName::MapLocal}},
      {"/pause", "200", kBody, kBody, {}, {}},
      {"/script", "200", kReversed, kReversed, {ToolName::Scripting}, {}},
      {"/slow", "200", kBody, kBody, {ToolName::NetworkConditioning}, {ToolName::NetworkConditioning}},
  };
  for (const std::string version : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(version + " " + c.path);
      const std::string query = version == "--http2" ? "?v=2" : "?v=1";
      const std::size_t heads_before = origin.heads().size();
      const Answer answer = post(
          version, fmt::format("https://localhost:{}{}{}", origin.port(), c.path, query), c.path == "/pause");
      EXPECT_EQ(answer.status, c.status) << answer.headers;
      EXPECT_TRUE(answer.body == c.answer) << answer.body.size() << " bytes: " << answer.body.substr(0, 80);
      EXPECT_TRUE(answer.headers.starts_with(version == "--http2" ? "HTTP/2 " : "HTTP/1.1 "))
          << answer.headers;
      const auto heads = origin.heads();
      ASSERT_EQ(heads.size(), heads_before + (c.at_origin ? 1 : 0));
      if (c.at_origin) {
        // The origin saw the path alone and the UTF-8 value as curl sent it, and so does curl in
        // the echo coming back.
        EXPECT_EQ(heads.back().target, c.path + query);
        EXPECT_EQ(find_header(heads.back().headers, "x-file"), kFileName);
        EXPECT_EQ(dumped_header(answer.headers, "echo-x-file"), kFileName);
      }

      // The record names the client's URL with the tunnel's port, and the tools that acted.
      const auto d = stored(fmt::format("https://localhost:{}{}{}", origin.port(), c.path, query));
      ASSERT_TRUE(d);
      EXPECT_EQ(d->request.method, "POST");
      EXPECT_EQ(d->meta.request_tools, c.request_tools);
      EXPECT_EQ(d->response->response_tools, c.response_tools);
      if (c.at_origin) {
        EXPECT_EQ(d->response->status, 200);
        ASSERT_TRUE(d->meta.timing);
        EXPECT_TRUE(d->meta.timing->ttfb_ms);
        EXPECT_TRUE(d->answered_by_origin);
      }
    }
  }
  // The script ran once per protocol, on the body as curl sent it.
  runs_->sync();
  ASSERT_EQ(runs_->calls.size(), 2u);
  for (const auto& call : runs_->calls) EXPECT_TRUE(call.body == kBody);
}

// A blocked upload far larger than the receive windows: the answer comes while curl still sends,
// and curl must see it as a complete answer on either protocol.
TEST_F(InterceptedRulesThroughCurl, AnUploadAnsweredBeforeItsEndStillGetsItsAnswer) {
  corvane::testing::EchoOrigin origin({.cert = &cert_});
  add_every_rule();
  const auto big = proxy_.data_dir() / "big.bin";
  std::string upload;
  for (int i = 0; i < 4 * 1024; ++i) upload.append(1024, static_cast<char>('a' + i % 26));
  corvane::testing::put_file(big, upload);
  for (const std::string version : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(version);
    const Answer answer =
        post(version, fmt::format("https://localhost:{}/block/upload", origin.port()), false, big);
    EXPECT_EQ(answer.status, "403") << answer.headers;
    EXPECT_EQ(answer.body, "Request blocked by block list rule");
  }
  EXPECT_TRUE(origin.heads().empty());
}

// A mapped file too large for the cache is sent from disk inside the tunnel: exact bytes and length
// over either protocol, no origin asked.
TEST_F(InterceptedRulesThroughCurl, AMappedFileSentFromDiskArrivesExactlyOverBothProtocols) {
  std::string bytes(3 * base::kMapLocalLimits.cached_file_bytes + 11, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  const auto file = proxy_.data_dir() / "big.bin";
  corvane::testing::put_file(file, bytes);
  auto& engine = *proxy_.state().rule_engine();
  models::MapLocalRule rule;
  rule.common = rules::testing::common("big", "*/big*");
  rule.source_type = models::MapLocalSourceType::LocalFile;
  rule.local_path = file.string();
  ASSERT_TRUE(engine.add(rule));
  models::ScenarioRuleRefs refs;
  refs.map_local = {"big"};
  models::ScenarioToolStates tools;
  tools.map_local = true;
  engine.set_active_rule_refs(refs, tools);
  state::ToolSwitchesForTests::set(proxy_.state(), tools);

  for (const std::string version : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(version);
    const auto out = proxy_.data_dir() / "answer.bin";
    const auto dump = proxy_.data_dir() / "answer.headers";
    const std::string url = "https://localhost:9/big" + version;
    EXPECT_EQ(proxy_.curl(fmt::format("{} --cacert '{}' -o '{}' -D '{}' -w '%{{http_code}}' '{}'", version,
                                      ca_file_, out.string(), dump.string(), url)),
              "200");
    EXPECT_TRUE(corvane::testing::file_text(out) == bytes);
    std::string headers = corvane::testing::file_text(dump);
    headers.erase(0, headers.find("\r\n\r\n") + 4);  // the answer to the CONNECT
    EXPECT_TRUE(headers.starts_with(version == "--http2" ? "HTTP/2 200" : "HTTP/1.1 200")) << headers;
    EXPECT_EQ(dumped_header(headers, "content-length"), std::to_string(bytes.size()));
    const auto d = stored(url);  // recorded with the tunnel's port
    ASSERT_TRUE(d);
    EXPECT_EQ(d->response->response_tools, std::vector<ToolName>{ToolName::MapLocal});
    EXPECT_EQ(d->response_body_size, bytes.size());
  }
}

}  // namespace
}  // namespace corvane::proxy::mitm::curl_rules
