// The plain HTTP exchange of the proxy port: find the origin the request names, then run the
// shared exchange flow over pooled clear-text HTTP/1.1 connections (TLS only for a URL a rule
// rewrote to https), refusing anything addressed to the proxy itself.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/log_span.h"
#include "base/log_url.h"
#include "http/answers.h"
#include "proxy/host.h"
#include "proxy/pipeline/context.h"
#include "proxy/pipeline/exchange.h"
#include "proxy/pipeline/flow.h"
#include "proxy/pipeline/step_result.h"
#include "proxy/server/handler.h"
#include "proxy/server/handler_shared.h"
#include "proxy/server/proxy_services.h"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using pipeline::Exchange;
using pipeline::ExchangeContext;
using pipeline::ExchangeEnd;
using pipeline::StepResult;

namespace {

constexpr const char* kNoHost = "No host specified in request";
constexpr const char* kEmptyHostHeader = "Empty Host header specified in request";
constexpr const char* kBadHostPort = "Invalid port in Host header";

// Where the request goes: the absolute-form target, else the Host header. Nothing is recorded yet,
// so a request that names no origin is simply refused.
StepResult find_origin(Exchange& ex, const http1::RequestHead& head, const base::LogSpan* span) {
  const TargetParts target = split_request_target(ex.target);
  ex.target_path = std::string(target.path_and_query);
  if (std::optional<std::string> target_host = extract_host(ex.target)) {
    ex.host = std::move(*target_host);
    const AuthorityParts authority = split_authority(*target.authority);
    if (authority.port && !authority.port->empty()) {
      const auto port = parse_port(*authority.port);
      if (!port) return StepResult::answer(http::error_response(400, kBadTargetPort));
      ex.port = *port;
    } else {
      ex.port = base::equals_ignore_ascii_case(target.scheme, "https") ? 443 : 80;
    }
  } else {
    const auto host_header = find_header(head.headers, "host");
    if (!host_header) {
      handler_logger()->error("No host found in request: {} {}", base::LogText{ex.method},
                              base::LogUrl{ex.target});
      return StepResult::answer(http::error_response(400, kNoHost));
    }
    auto parsed = parse_host_header(*host_header);
    if (!parsed && parsed.error() == HostHeaderError::Empty) {
      handler_logger()->error("Empty Host header in request: {} {}", base::LogText{ex.method},
                              base::LogUrl{ex.target});
      return StepResult::answer(http::error_response(400, kEmptyHostHeader));
    }
    if (!parsed) return StepResult::answer(http::error_response(400, kBadHostPort));
    ex.host = std::move(parsed->host);
    ex.port = parsed->port;
  }
  if (ex.target.starts_with("http://") || ex.target.starts_with("https://"))
    ex.full_url = ex.target;
  else
    ex.full_url = fmt::format("http://{}{}", host_port_text(ex.host, ex.port), ex.target);
  base::LogSpan::debug(span, *handler_logger(), "HTTP {} {} -> {}:{}", base::LogText{ex.method},
                       base::LogUrl{ex.full_url}, base::LogText{ex.host}, ex.port);
  return StepResult::next();
}

}  // namespace

rules::ClientContext ProxyHandler::client_context() const {
  return pipeline::client_context_for(shared_->client_addr, shared_->app_name());
}

asio::awaitable<ServiceResult> ProxyHandler::handle_http(ProxyRequest request,
                                                         const base::LogSpan* span) const {
  ExchangeContext& context = *shared_->context;
  Exchange ex;
  ex.client = client_context();
  ex.app_name = shared_->app_name();
  ex.simulator = client_simulator();
  ex.id = context.capture().next_request_id();
  ex.method = request.head.method;
  ex.target = request.head.target;
  ex.header_pairs = grouped_header_pairs(request.head.headers);
  ex.header_case = std::move(request.head.header_case);
  // An upgrade request keeps its hand-over for a 101 answer.
  if (pipeline::asks_for_upgrade(ex.method, *request.body, request.head.headers))
    ex.upgrade = std::move(request.upgrade);
  request.upgrade.reset();

  if (auto r = find_origin(ex, request.head, span); !r.goes_on()) {
    ex.end = ExchangeEnd::Refused;
    base::LogSpan::debug(span, *handler_logger(), "Exchange {} {}", ex.id, pipeline::end_text(ex.end));
    co_return std::move(r).into_service_result();
  }
  pipeline::ExchangeRoute route;
  route.logger = handler_logger().get();
  route.span = span;
  route.local_addr = shared_->local_addr;
  co_return co_await pipeline::run_exchange(context, *shared_->services, ex, std::move(request.body), route);
}

}  // namespace corvane::proxy
