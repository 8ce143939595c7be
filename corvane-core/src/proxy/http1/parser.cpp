// The incremental HTTP/1.1 head and body readers.

#include "proxy/http1/parser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <variant>

#include "base/limits.h"

namespace corvane::proxy::http1 {
namespace beast_http = boost::beast::http;
using boost::beast::error_code;

namespace detail {

// Beast's parser subclassed so that fields arrive raw, in wire order, with their original case;
// one core serves both directions through the variant of heads it fills.
class ParserCore {
 public:
  virtual ~ParserCore() = default;
  virtual std::size_t put(std::string_view data, error_code& ec) = 0;
  virtual void put_eof(error_code& ec) = 0;
  virtual bool is_header_done() const = 0;
  virtual bool is_done() const = 0;
  virtual bool chunked() const = 0;
  virtual bool need_eof() const = 0;
  virtual bool has_content_length() const = 0;
  virtual bool keep_alive() const = 0;
  virtual bool got_some() const = 0;

  std::optional<std::uint64_t> content_length;
  std::uint64_t received = 0;
  std::string_view body;
  HeaderList trailers;
};

template <bool IsRequest>
class Core final : public ParserCore, private beast_http::basic_parser<IsRequest> {
  using Base = beast_http::basic_parser<IsRequest>;

 public:
  using Head = std::conditional_t<IsRequest, RequestHead, ResponseHead>;
  Head head;

  // Requests come from the client side, answers from upstream.
  static constexpr std::size_t kHeadBytes =
      IsRequest ? base::kClientLimits.head_bytes : base::kUpstreamLimits.head_bytes;
  static constexpr std::size_t kMaxHeaderCount =
      IsRequest ? base::kClientLimits.max_header_count : base::kUpstreamLimits.max_header_count;

  explicit Core(bool skip_body) {
    Base::header_limit(static_cast<std::uint32_t>(kHeadBytes));
    Base::body_limit(boost::none);  // bodies are bounded by whoever collects them
    Base::eager(false);             // one body piece per put, so every piece can be handed on
    if (skip_body) Base::skip(true);
    head.headers.reserve(16);  // a browser's request carries about that many fields
  }

  std::size_t put(std::string_view data, error_code& ec) override {
    body = {};
    return Base::put(boost::asio::const_buffer(data.data(), data.size()), ec);
  }
  void put_eof(error_code& ec) override { Base::put_eof(ec); }
  bool is_header_done() const override { return Base::is_header_done(); }
  bool is_done() const override { return Base::is_done(); }
  bool chunked() const override { return Base::chunked(); }
  bool need_eof() const override { return Base::need_eof(); }
  bool has_content_length() const override { return Base::content_length().has_value(); }
  bool keep_alive() const override { return Base::keep_alive(); }
  bool got_some() const override { return Base::got_some(); }

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code& ec) override {
    ec = {};
    if constexpr (IsRequest) {
      head.method.assign(method.data(), method.size());
      head.target.assign(target.data(), target.size());
      head.version = static_cast<unsigned>(version);
    }
  }
  void on_response_impl(int status, boost::beast::string_view reason, int version, error_code& ec) override {
    ec = {};
    if constexpr (!IsRequest) {
      head.status = static_cast<std::uint16_t>(status);
      head.reason.assign(reason.data(), reason.size());
      head.version = static_cast<unsigned>(version);
    }
  }

  void on_field_impl(beast_http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    ec = {};
    if (Base::is_header_done()) {
      if (trailers.size() >= kMaxHeaderCount) {
        ec = beast_http::error::header_limit;
        return;
      }
      trailers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
      return;
    }
    if (head.headers.size() >= kMaxHeaderCount) {
      ec = beast_http::error::header_limit;
      return;
    }
    if (f == beast_http::field::transfer_encoding) saw_transfer_encoding_ = true;
    head.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }

  void on_header_impl(error_code& ec) override {
    ec = {};
    if (Base::content_length()) content_length = *Base::content_length();
    // A request whose Transfer-Encoding does not end in chunked has no length a reader could
    // agree on; reading it as bodiless would turn its body into the next request.
    if constexpr (IsRequest) {
      if (saw_transfer_encoding_ && !Base::chunked()) ec = beast_http::error::bad_transfer_encoding;
    }
  }

  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code& ec) override { ec = {}; }

  std::size_t on_body_impl(boost::beast::string_view s, error_code& ec) override {
    ec = {};
    body = std::string_view(s.data(), s.size());
    received += s.size();
    return s.size();
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override { ec = {}; }

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s, error_code& ec) override {
    return on_body_impl(s, ec);
  }

  void on_finish_impl(error_code& ec) override { ec = {}; }

  bool saw_transfer_encoding_ = false;
};

}  // namespace detail

namespace {

TransportError from_beast(const error_code& ec) {
  TransportError err;
  if (ec == beast_http::error::header_limit) {
    err.kind = TransportError::Kind::TooLarge;
  } else if (ec == beast_http::error::partial_message) {
    err.kind = TransportError::Kind::Incomplete;
  } else {
    err.kind = TransportError::Kind::Malformed;
    err.message = ec.message();
  }
  return err;
}

template <bool IsRequest>
detail::Core<IsRequest>& core_of(const std::unique_ptr<detail::ParserCore>& core) {
  return static_cast<detail::Core<IsRequest>&>(*core);
}

}  // namespace

ParserBase::ParserBase(std::unique_ptr<detail::ParserCore> core) : core_(std::move(core)) {}
ParserBase::ParserBase(ParserBase&&) noexcept = default;
ParserBase& ParserBase::operator=(ParserBase&&) noexcept = default;
ParserBase::~ParserBase() = default;

std::expected<PutResult, TransportError> ParserBase::put(std::string_view data) {
  if (core_->is_done()) return PutResult{};
  error_code ec;
  auto n = core_->put(data, ec);
  if (ec == beast_http::error::need_more) ec = {};
  if (ec) return std::unexpected(from_beast(ec));
  return PutResult{n, core_->body};
}

std::expected<void, TransportError> ParserBase::put_eof() {
  if (core_->is_done()) return {};
  if (!core_->got_some()) {
    // put_eof before any byte is a usage Beast asserts on; the peer simply sent nothing.
    TransportError err;
    err.kind = TransportError::Kind::Incomplete;
    return std::unexpected(err);
  }
  error_code ec;
  core_->put_eof(ec);
  if (ec) return std::unexpected(from_beast(ec));
  return {};
}

bool ParserBase::head_done() const {
  return core_->is_header_done();
}
bool ParserBase::done() const {
  return core_->is_done();
}

BodyFraming ParserBase::framing() const {
  if (!core_->is_header_done()) return BodyFraming::None;
  if (core_->chunked()) return BodyFraming::Chunked;
  if (core_->need_eof()) return BodyFraming::UntilClose;
  if (core_->content_length && *core_->content_length > 0 && core_->has_content_length()) {
    // A skipped body (HEAD answers) completes with the head although it announces a length.
    if (core_->is_done() && core_->received == 0) return BodyFraming::None;
    return BodyFraming::Length;
  }
  return BodyFraming::None;
}

std::optional<std::uint64_t> ParserBase::content_length() const {
  return core_->content_length;
}

std::optional<std::uint64_t> ParserBase::remaining_length() const {
  if (framing() != BodyFraming::Length) return std::nullopt;
  return *core_->content_length - core_->received;
}

bool ParserBase::keep_alive() const {
  return core_->keep_alive();
}
const HeaderList& ParserBase::trailers() const {
  return core_->trailers;
}

RequestParser::RequestParser() : ParserBase(std::make_unique<detail::Core<true>>(false)) {}
const RequestHead& RequestParser::head() const {
  return core_of<true>(core_).head;
}
RequestHead& RequestParser::head() {
  return core_of<true>(core_).head;
}

ResponseParser::ResponseParser(bool no_body) : ParserBase(std::make_unique<detail::Core<false>>(no_body)) {}
const ResponseHead& ResponseParser::head() const {
  return core_of<false>(core_).head;
}
ResponseHead& ResponseParser::head() {
  return core_of<false>(core_).head;
}

}  // namespace corvane::proxy::http1
