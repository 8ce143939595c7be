// corvane_requests_replay against a real proxy on 127.0.0.1 that captured curl's requests, and a
// local origin that keeps every request head it read and echoes the body back.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/base64.h"
#include "http/headers.h"
#include "mcp/tools/tool_handler.h"
#include "proxy/echo_origin.h"
#include "proxy/running_proxy.h"
#include "state/sessions/sessions.h"
#include "state/traffic/traffic_store.h"
#include "support/files.h"
#include "support/runtime.h"

namespace corvane::mcp::tools {
namespace {

using Json = nlohmann::json;

class ReplayToolTest : public ::testing::Test {
 protected:
  ReplayToolTest() { proxy_.state().set_mcp_hide_sensitive_data(false); }

  // The structured answer of one call.
  Json replay(Json arguments) {
    arguments["responseShape"] = "structured";
    auto outcome = runtime_.run(handler_->call_tool("corvane_requests_replay", arguments.dump(), {}));
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
    if (!outcome || !outcome->structured_content) return nullptr;
    return *outcome->structured_content;
  }
  Json call(std::string_view tool, Json arguments) {
    arguments["responseShape"] = "structured";
    auto outcome = runtime_.run(handler_->call_tool(std::string(tool), arguments.dump(), {}));
    if (!outcome || !outcome->structured_content) return nullptr;
    return *outcome->structured_content;
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", origin_.port(), path);
  }
  // The one captured request whose URL ends with `suffix`, once it has its response.
  std::string id_of(std::string_view suffix) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      for (const auto& row : proxy_.state().traffic().get_all_summaries())
        if (row.url.ends_with(suffix) && row.status) return row.id;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no exchange for " << suffix;
    return "";
  }
  // Every value the origin last received under `name`, in order.
  std::vector<std::string> received(std::string_view name) const {
    std::vector<std::string> out;
    const auto heads = origin_.heads();
    if (heads.empty()) return out;
    for (const auto& [n, v] : heads.back().headers)
      if (base::equals_ignore_ascii_case(n, name)) out.push_back(v);
    return out;
  }

  // The replays run here, so connections they leave in the state's pool hold timers of this
  // runtime: it must outlive the state.
  corvane::testing::Runtime runtime_;
  corvane::testing::EchoOrigin origin_{{}};
  proxy::test::RunningProxy proxy_;
  std::shared_ptr<CorvaneToolHandler> handler_ = *CorvaneToolHandler::create(proxy_.shared_state());
};

TEST_F(ReplayToolTest, ACapturedRequestIsResentWithItsPatchAndTheExactReplacementBody) {
  proxy_.curl(
      "-H 'X-Keep: k' -H 'X-Drop: 1' -H 'x-drop: 2' -H 'X-Twice: a' -H 'X-Twice: b' "
      "-H 'Content-Encoding: gzip' --data-binary 'old' " +
      url("/orig"));
  const std::string source = id_of("/orig");
  const std::string bytes("\x00\x01\xFF\r\n\x7F zip", 10);
  const std::string data =
      base::base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));

  const Json out =
      replay({{"requestId", source},
              {"method", "PUT"},
              {"removeHeaders", {"X-DROP", "x-twice"}},
              {"setHeaders", {{{"name", "x-twice"}, {"value", "set"}}, {{"name", "X-New"}, {"value", "n"}}}},
              {"body", {{"data", data}, {"encoding", "base64"}}}});
  ASSERT_TRUE(out.at("success")) << out.dump();
  EXPECT_EQ(out.at("sourceRequestId"), source);
  EXPECT_NE(out.at("requestId"), source);
  EXPECT_EQ(out.at("method"), "PUT");
  EXPECT_EQ(out.at("status"), 200);
  EXPECT_EQ(out.at("statusText"), "OK");
  EXPECT_EQ(out.at("bodySize"), bytes.size());
  EXPECT_TRUE(out.contains("durationMs"));

  const auto heads = origin_.heads();
  ASSERT_FALSE(heads.empty());
  const auto& head = heads.back();
  EXPECT_EQ(head.method, "PUT");
  EXPECT_EQ(received("x-keep"), std::vector<std::string>{"k"});
  EXPECT_TRUE(received("x-drop").empty());
  EXPECT_EQ(received("x-twice"), std::vector<std::string>{"set"});
  EXPECT_EQ(received("x-new"), std::vector<std::string>{"n"});
  // The new body is sent as given: neither the captured coding nor the captured length survive.
  EXPECT_TRUE(received("content-encoding").empty());
  EXPECT_EQ(received("content-length"), std::vector<std::string>{"10"});
  const auto logged = proxy_.state().traffic().get_request_details(out.at("requestId").get<std::string>());
  ASSERT_TRUE(logged && logged->response);
  ASSERT_TRUE(logged->response->body);
  EXPECT_EQ(std::string(logged->response->body->begin(), logged->response->body->end()), bytes);
  EXPECT_EQ(logged->meta.request_tools, std::vector<models::ToolName>{models::ToolName::Repeat});
}

// Header values that are not plain ASCII, on both sides of one exchange through the proxy: every
// view of the record (the store, the MCP tools, the live HAR, a session's copy and its HAR) shows
// UTF-8 as it came and anything else with U+FFFD for each ill-formed sequence, never an empty value;
// a replay from the record sends what it shows. The client and the origin get the bytes as sent.
TEST_F(ReplayToolTest, HeaderValuesBeyondAsciiAreRecordedAsTextInEveryViewAndReplayedSo) {
  constexpr std::string_view kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string sent;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"x-plain", "plain text", "plain text"},
      {"x-utf", "h\xC3\xA9llo \xE2\x9C\x93", "h\xC3\xA9llo \xE2\x9C\x93"},
      {"x-bin", "\x80\xFE\xFF", fmt::format("{0}{0}{0}", kFffd)},
      {"x-latin", "Ren\xE9 d", fmt::format("Ren{} d", kFffd)},
      {"x-cut", "ab\xE2\x9C", fmt::format("ab{}", kFffd)},  // a sequence cut short is one
  };
  std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", url("/bytes"), origin_.port());
  for (const auto& c : cases) head += fmt::format("{}: {}\r\n", c.name, c.sent);
  const std::string answer = proxy_.request(head + "\r\n");
  const auto heads = origin_.heads();
  ASSERT_EQ(heads.size(), 1u);
  for (const auto& c : cases) {
    EXPECT_EQ(http::find_header(heads[0].headers, c.name), c.sent) << c.name;
    EXPECT_NE(answer.find(fmt::format("echo-{}: {}\r\n", c.name, c.sent)), std::string::npos) << c.name;
  }
  const std::string id = id_of("/bytes");

  // Each view as (name, value) pairs of the request and of the response.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct View {
    std::string label;
    Pairs request;
    Pairs response;
  };
  std::vector<View> views;
  const auto stored = proxy_.state().traffic().get_request_details(id);
  ASSERT_TRUE(stored && stored->response);
  views.push_back({"store", stored->request.headers, stored->response->headers});
  auto pairs_of = [](const Json& list) {
    Pairs out;
    for (const auto& pair : list) out.emplace_back(pair.at("name"), pair.at("value"));
    return out;
  };
  views.push_back(
      {"mcp", pairs_of(call("corvane_requests_getRequest", {{"id", id}}).at("request").at("headers")),
       pairs_of(call("corvane_requests_getResponse", {{"id", id}}).at("response").at("headers"))});
  state::sessions::CreateSessionInput input;
  input.name = "Bytes";
  input.request_ids = std::vector<std::string>{id};
  auto session = runtime_.run(proxy_.state().create_session(input));
  ASSERT_TRUE(session) << session.error();
  const auto live_har = proxy_.data_dir() / "live.har";
  const auto session_har = proxy_.data_dir() / "session.har";
  const auto live = runtime_.run(proxy_.state().export_requests_har({id}, live_har, {false}));
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(*live, 1u);
  const auto copied = runtime_.run(proxy_.state().export_session_har(session->id, session_har, {false}));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 1u);
  for (const auto& file : {live_har, session_har}) {
    const Json har = Json::parse(corvane::testing::file_text(file));
    const Json& entry = har.at("log").at("entries").at(0);
    views.push_back({file.filename().string(), pairs_of(entry.at("request").at("headers")),
                     pairs_of(entry.at("response").at("headers"))});
  }
  auto value = [](const Pairs& pairs, std::string_view name) -> std::string {
    for (const auto& [n, v] : pairs)
      if (base::equals_ignore_ascii_case(n, name)) return v;
    return "<absent>";
  };
  for (const auto& view : views) {
    for (const auto& c : cases) {
      EXPECT_EQ(value(view.request, c.name), c.shown) << view.label << " " << c.name;
      EXPECT_EQ(value(view.response, "echo-" + c.name), c.shown) << view.label << " echo-" << c.name;
    }
  }

  const Json out = replay({{"requestId", id}});
  ASSERT_TRUE(out.at("success")) << out.dump();
  for (const auto& c : cases) EXPECT_EQ(received(c.name), std::vector<std::string>{c.shown}) << c.name;
}

// A request that came in chunked is stored with its body; sent again unedited it must still be framed
// by the body it carries, never by the Transfer-Encoding it arrived with.
TEST_F(ReplayToolTest, AChunkedCaptureReplayedUneditedArrivesWithItsOwnLength) {
  proxy_.curl("-H 'Transfer-Encoding: chunked' --data-binary 'twelve bytes' " + url("/chunked"));
  const std::string source = id_of("/chunked");
  const auto captured = proxy_.state().traffic().get_request_details(source);
  ASSERT_TRUE(captured);
  ASSERT_EQ(http::find_header(captured->request.headers, "transfer-encoding"), "chunked");
  const Json out = replay({{"requestId", source}});
  ASSERT_TRUE(out.at("success")) << out.dump();
  EXPECT_TRUE(received("transfer-encoding").empty());
  EXPECT_EQ(received("content-length"), std::vector<std::string>{"12"});
  EXPECT_EQ(out.at("body").at("data"), "twelve bytes");
  // What the log shows went on the wire is what did.
  const auto logged = proxy_.state().traffic().get_request_details(out.at("requestId").get<std::string>());
  ASSERT_TRUE(logged);
  EXPECT_FALSE(http::find_header(logged->request.headers, "transfer-encoding"));
  EXPECT_EQ(http::find_header(logged->request.headers, "content-length"), "12");
}

TEST_F(ReplayToolTest, MethodAndUrlAloneSendOnlyWhatTheCallGives) {
  proxy_.state().set_mcp_hide_sensitive_data(true);
  const Json out =
      replay({{"method", "get"},
              {"url", fmt::format("http://user:pw@127.0.0.1:{}/plain?token=s3cret", origin_.port())},
              {"setHeaders", {{{"name", "X-Only"}, {"value", "1"}}}},
              {"bodySizeLimit", 0}});
  ASSERT_TRUE(out.at("success")) << out.dump();
  EXPECT_FALSE(out.contains("sourceRequestId"));
  EXPECT_FALSE(out.contains("body"));
  EXPECT_EQ(out.at("bodySize"), 0);
  EXPECT_EQ(out.at("method"), "get");  // letter case kept
  EXPECT_EQ(out.at("sensitiveDataHidden"), true);
  const std::string shown = out.at("url");
  EXPECT_EQ(shown.find("pw"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  const auto heads = origin_.heads();
  ASSERT_FALSE(heads.empty());
  const auto& head = heads.back();
  EXPECT_EQ(head.method, "get");
  EXPECT_EQ(head.target, "/plain?token=s3cret");
  std::vector<std::string> names;
  for (const auto& [name, value] : head.headers) names.push_back(base::ascii_lowercase(name));
  EXPECT_EQ(names, (std::vector<std::string>{"x-only", "host"}));
}

// Each refusal is answered in the output before anything is logged or sent.
TEST_F(ReplayToolTest, BadInputIsRefusedWithNothingLoggedOrSent) {
  proxy_.curl(url("/seen"));
  const std::string seen = id_of("/seen");
  const struct {
    Json arguments;
    std::string error;
  } cases[] = {
      {{{"method", "GET"}, {"url", "ftp://127.0.0.1/file"}},
       "url 'ftp://127.0.0.1/file' must use http or https, not 'ftp'"},
      {{{"method", "GET"}, {"url", "not a url"}}, ""},
      {{{"method", "GET X"}, {"url", url("/x")}}, "method 'GET X' is not a valid HTTP method"},
      {{{"requestId", seen}, {"method", "GET /evil HTTP/1.1\r\nX-Injected: 1\r\n"}},
       "method 'GET /evil HTTP/1.1\r\nX-Injected: 1\r\n' is not a valid HTTP method"},
      {{{"method", ""}, {"url", url("/x")}}, "method '' is not a valid HTTP method"},
      {{{"url", url("/x")}}, "method is required when no requestId is given"},
      {{{"method", "GET"}}, "url is required when no requestId is given"},
      {{{"requestId", "999"}}, "Captured request '999' was not found"},
      {{{"method", "POST"}, {"url", url("/x")}, {"body", {{"data", "%%%"}, {"encoding", "base64"}}}}, ""},
      {{{"method", "GET"}, {"url", url("/x")}, {"setHeaders", {{{"name", "Bad Name"}, {"value", "v"}}}}},
       "'Bad Name' is not a valid header name"},
      {{{"method", "GET"}, {"url", url("/x")}, {"setHeaders", {{{"name", "X-A"}, {"value", "a\r\nb"}}}}},
       "the value given for header 'X-A' is not a valid header value"},
      {{{"method", "GET"}, {"url", url("/x")}, {"bodySizeLimit", 1'048'577}},
       "bodySizeLimit must be between 0 and 1,048,576"},
  };
  const std::size_t logged = proxy_.state().traffic().request_count();
  const std::size_t sent = origin_.heads().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const Json out = replay(c.arguments);
    EXPECT_EQ(out.at("success"), false);
    EXPECT_FALSE(out.contains("requestId"));
    EXPECT_EQ(out.at("method"), "");
    EXPECT_EQ(out.at("url"), "");
    EXPECT_EQ(out.at("headers"), Json::array());
    if (!c.error.empty()) {
      EXPECT_EQ(out.at("error"), c.error);
    }
    EXPECT_FALSE(out.at("error").get<std::string>().empty());
  }
  EXPECT_EQ(proxy_.state().traffic().request_count(), logged);
  EXPECT_EQ(origin_.heads().size(), sent);
  // The top of the range is allowed.
  EXPECT_EQ(replay({{"method", "GET"}, {"url", url("/x")}, {"bodySizeLimit", 1'048'576}}).at("success"),
            true);
}

TEST_F(ReplayToolTest, AnUnreachableOriginIsLoggedWithItsErrorResponse) {
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  const Json out = replay({{"method", "GET"}, {"url", fmt::format("http://127.0.0.1:{}/gone", closed_port)}});
  EXPECT_EQ(out.at("success"), false);
  ASSERT_TRUE(out.contains("requestId")) << out.dump();
  EXPECT_FALSE(out.contains("status"));
  EXPECT_FALSE(out.contains("durationMs"));
  EXPECT_TRUE(
      out.at("error").get<std::string>().starts_with("Failed to establish repeat upstream connection"))
      << out.dump();
  const auto logged = proxy_.state().traffic().get_request_details(out.at("requestId").get<std::string>());
  ASSERT_TRUE(logged && logged->response);
  EXPECT_EQ(logged->response->status, 0);
  EXPECT_TRUE(http::find_header(logged->response->headers, "X-Corvane-Error"));
  // The list and the record tell the same: the exchange failed, though an error response is stored.
  const std::string id = out.at("requestId").get<std::string>();
  const Json listed = call("corvane_requests_list", {{"limit", 200}});
  const Json* row = nullptr;
  for (const auto& r : listed.at("requests"))
    if (r.at("id") == id) row = &r;
  ASSERT_NE(row, nullptr) << listed.dump();
  EXPECT_EQ(row->at("requestStatus"), "failed") << row->dump();
  EXPECT_EQ(call("corvane_requests_getRequest", {{"id", id}}).at("request").at("status"), "failed");
}

// A capture whose request body the store cut to its budget (no spool to take the rest) is refused
// unedited, before anything is logged or sent; with a body of the caller's it goes out as given.
TEST(ReplayOfACutCapture, IsRefusedUnlessTheCallGivesTheBody) {
  // As in the fixture above: the replays run here and leave work of this runtime with the
  // connections in the state's pool, so it outlives the proxy.
  corvane::testing::Runtime runtime;
  corvane::testing::EchoOrigin origin{{}};
  proxy::test::RunningProxy proxy(nullptr, {}, {}, {}, [](state::AppStateOptions& options) {
    options.body_memory_budget_bytes = 4096;
    options.live_exchange_bytes = 0;
    options.spool_root = "/dev/null/cache";  // under a file: nothing can be made there
  });
  proxy.state().set_mcp_hide_sensitive_data(false);
  auto handler = *CorvaneToolHandler::create(proxy.shared_state());
  const auto replay = [&](Json arguments) -> Json {
    arguments["responseShape"] = "structured";
    auto outcome = runtime.run(handler->call_tool("corvane_requests_replay", arguments.dump(), {}));
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
    return outcome && outcome->structured_content ? *outcome->structured_content : Json();
  };
  const auto upload = proxy.data_dir() / "upload.bin";
  std::ofstream(upload) << std::string(16 * 1024, 'u');
  proxy.curl(fmt::format("--data-binary '@{}' http://127.0.0.1:{}/upload", upload.string(), origin.port()));
  std::optional<models::RequestDetails> captured;
  // The streamed request body is stored once it has gone through, which can be after the answer.
  for (int attempt = 0; attempt < 2000 && !captured; ++attempt) {
    proxy.state().traffic().for_each_request([&](const models::RequestDetails& d) {
      if (d.request.url.ends_with("/upload") && d.response && d.request.body && !d.request.body->empty())
        captured = d;
    });
    if (!captured) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(captured);
  ASSERT_TRUE(captured->request_body_truncated);
  const std::string id = captured->request.id;
  const auto heads = origin.heads().size();
  const auto logged = proxy.state().traffic().get_all_summaries().size();

  const Json refused = replay({{"requestId", id}, {"method", "PUT"}});
  EXPECT_FALSE(refused.at("success"));
  EXPECT_EQ(refused.at("error"),
            fmt::format("Captured request '{}' kept only the first {} bytes of its body; "
                        "pass body to replay it",
                        id, captured->request.body ? captured->request.body->size() : 0));
  EXPECT_EQ(origin.heads().size(), heads);
  EXPECT_EQ(proxy.state().traffic().get_all_summaries().size(), logged);

  const Json given = replay({{"requestId", id}, {"body", {{"data", "whole"}}}});
  ASSERT_TRUE(given.at("success")) << given.dump();
  EXPECT_EQ(given.at("body").at("data"), "whole");
}

}  // namespace
}  // namespace corvane::mcp::tools
