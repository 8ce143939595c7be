#pragma once
// Exchanges set aside for comparison, and which two of them sit on the left and right sides.
// Each entry is a full copy, so evicting or clearing live traffic leaves the pool alone.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/exchange.h"
#include "models/request_summary.h"
#include "state/events.h"

namespace corvane::state {

inline constexpr std::size_t kMaxDiffPoolEntries = 50;

enum class DiffSide : uint8_t { Left, Right };

}  // namespace corvane::state

template <>
struct corvane::models::json_form::EnumForm<corvane::state::DiffSide> {
  static constexpr std::string_view kName = "DiffSide";
  static constexpr std::array<std::string_view, 2> kSpellings = {"left", "right"};
};

namespace corvane::state {

// What identifies one exchange: request ids start again after a clear, the sequence does not.
struct DiffOriginKey {
  std::string request_id;
  uint64_t capture_sequence = 0;
  models::RequestOrigin origin = models::RequestOrigin::Live;
  bool operator==(const DiffOriginKey&) const = default;
};

struct PooledRequest {
  std::string id;        // UUID v4, kept when the entry is refreshed
  uint64_t version = 0;  // the revision of the add that last stored it
  models::RequestSummary summary;
  models::RequestDetails details;
  DiffOriginKey key;
};

struct DiffPoolEntry {
  std::string id;
  uint64_t version = 0;
  models::RequestSummary summary;
};

struct DiffPoolSnapshot {
  uint64_t revision = 0;
  std::vector<DiffPoolEntry> entries;
  std::optional<std::string> left_id;
  std::optional<std::string> right_id;
};

namespace diff_action {
namespace jf = models::json_form;
struct Remove {
  std::string id;
  static constexpr std::string_view kTag = "remove";
  static constexpr std::string_view kVariantName = "Remove";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(jf::Field{"id"}, self.id);
  }
  bool operator==(const Remove&) const = default;
};
struct Assign {
  std::string id;
  DiffSide side = DiffSide::Left;
  static constexpr std::string_view kTag = "assign";
  static constexpr std::string_view kVariantName = "Assign";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(jf::Field{"id"}, self.id);
    visit(jf::Field{"side"}, self.side);
  }
  bool operator==(const Assign&) const = default;
};
struct ClearSide {
  DiffSide side = DiffSide::Left;
  static constexpr std::string_view kTag = "clearSide";
  static constexpr std::string_view kVariantName = "ClearSide";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(jf::Field{"side"}, self.side);
  }
  bool operator==(const ClearSide&) const = default;
};
struct Swap {
  static constexpr std::string_view kTag = "swap";
  static constexpr std::string_view kVariantName = "Swap";
  template <class Self, class V>
  static void json_fields(Self&, V&&) {}
  bool operator==(const Swap&) const = default;
};
struct Clear {
  static constexpr std::string_view kTag = "clear";
  static constexpr std::string_view kVariantName = "Clear";
  template <class Self, class V>
  static void json_fields(Self&, V&&) {}
  bool operator==(const Clear&) const = default;
};
}  // namespace diff_action
using DiffPoolAction = std::variant<diff_action::Remove, diff_action::Assign, diff_action::ClearSide,
                                    diff_action::Swap, diff_action::Clear>;

// The JSON form of a DiffPoolAction: an object whose "type" names the variant.
struct DiffPoolActionForm {
  static constexpr std::string_view kName = "DiffPoolAction";
  DiffPoolAction value;
};

// The front end's arguments, as parsed values; the message names what was expected.
std::expected<DiffPoolAction, std::string> read_diff_pool_action(const nlohmann::json& value);
std::expected<DiffSide, std::string> read_diff_side(const nlohmann::json& value);

struct DiffPoolError {
  enum class Kind : uint8_t { RequestNotFound, PoolFull, EntryNotFound, LoadFailed };
  Kind kind = Kind::RequestNotFound;
  std::string message;  // for LoadFailed
  bool operator==(const DiffPoolError&) const = default;
};

// {"type": ...} with "max" for a full pool and "message" for a failed load.
std::expected<void, std::string> write_json(std::string& out, const DiffPoolError& error);
std::expected<void, std::string> write_json(std::string& out, const DiffPoolSnapshot& snapshot);

class DiffPool {
 public:
  std::expected<void, DiffPoolError> add(DiffOriginKey key, models::RequestDetails details);
  // Whether the pool changed.
  std::expected<bool, DiffPoolError> apply(const DiffPoolAction& action);
  DiffPoolSnapshot snapshot() const;
  const PooledRequest* find(std::string_view entry_id) const;

 private:
  std::vector<PooledRequest> entries_;
  std::optional<std::string> left_id_;
  std::optional<std::string> right_id_;
  uint64_t revision_ = 0;
};

// The pool as the application state holds it: one mutex, events after it is released.
class DiffPoolState {
 public:
  explicit DiffPoolState(const Events& events) : events_(events) {}

  DiffPoolSnapshot get_diff_pool() const;
  void emit_diff_pool(const DiffPoolSnapshot& snapshot) const;
  // Adds loaded details and announces the new pool.
  std::expected<DiffPoolSnapshot, DiffPoolError> add_to_diff(DiffOriginKey key,
                                                             models::RequestDetails details);
  std::expected<DiffPoolSnapshot, DiffPoolError> update_diff_pool(const DiffPoolAction& action);
  std::optional<models::RequestDetailsPreview> get_diff_entry_details(std::string_view entry_id,
                                                                      uint64_t body_size_limit) const;

 private:
  const Events& events_;
  mutable std::mutex mu_;
  DiffPool pool_;
};

}  // namespace corvane::state
