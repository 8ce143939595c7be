// The diff pool: exchanges set aside for comparison and its two sides.

#include "state/traffic/diff_pool.h"

#include <algorithm>

#include "base/uuid.h"
#include "models/json_form.h"
#include "models/json_writer.h"

namespace corvane::state {

namespace {

void write_optional_id(models::JsonWriter& w, const std::optional<std::string>& id) {
  if (id)
    w.string(*id);
  else
    w.null();
}

}  // namespace

std::expected<void, std::string> write_json(std::string& out, const DiffPoolError& error) {
  switch (error.kind) {
    case DiffPoolError::Kind::RequestNotFound:
      out += R"({"type":"requestNotFound"})";
      break;
    case DiffPoolError::Kind::PoolFull:
      out += R"({"type":"poolFull","max":)" + std::to_string(kMaxDiffPoolEntries) + "}";
      break;
    case DiffPoolError::Kind::EntryNotFound:
      out += R"({"type":"entryNotFound"})";
      break;
    case DiffPoolError::Kind::LoadFailed:
      out += R"({"type":"loadFailed","message":)";
      models::append_json_string(out, error.message);
      out += '}';
      break;
  }
  return {};
}

std::expected<void, std::string> write_json(std::string& out, const DiffPoolSnapshot& snapshot) {
  out += R"({"revision":)" + std::to_string(snapshot.revision) + R"(,"entries":[)";
  for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
    const DiffPoolEntry& e = snapshot.entries[i];
    if (i > 0) out += ',';
    out += R"({"id":)";
    models::append_json_string(out, e.id);
    out += R"(,"version":)" + std::to_string(e.version) + R"(,"summary":)";
    models::json_form::append_compact(out, e.summary);
    out += '}';
  }
  models::JsonWriter w(out);
  out += R"(],"leftId":)";
  write_optional_id(w, snapshot.left_id);
  out += R"(,"rightId":)";
  write_optional_id(w, snapshot.right_id);
  out += '}';
  return {};
}

std::expected<void, DiffPoolError> DiffPool::add(DiffOriginKey key, models::RequestDetails details) {
  auto same =
      std::find_if(entries_.begin(), entries_.end(), [&](const PooledRequest& e) { return e.key == key; });
  if (same == entries_.end() && entries_.size() >= kMaxDiffPoolEntries)
    return std::unexpected(DiffPoolError{DiffPoolError::Kind::PoolFull, {}});
  ++revision_;
  PooledRequest entry;
  entry.version = revision_;
  entry.summary = models::RequestSummary::from_details(details);
  entry.details = std::move(details);
  entry.key = std::move(key);
  if (same != entries_.end()) {
    entry.id = std::move(same->id);
    *same = std::move(entry);
    return {};
  }
  entry.id = base::new_uuid_v4();
  if (!left_id_)
    left_id_ = entry.id;
  else if (!right_id_)
    right_id_ = entry.id;
  entries_.push_back(std::move(entry));
  return {};
}

std::expected<DiffPoolAction, std::string> read_diff_pool_action(const nlohmann::json& value) {
  auto form = models::json_form::from_value_tree<DiffPoolActionForm>(value);
  if (!form) return std::unexpected(std::move(form.error()));
  return std::move(form->value);
}

std::expected<DiffSide, std::string> read_diff_side(const nlohmann::json& value) {
  return models::json_form::from_value_tree<DiffSide>(value);
}

std::expected<bool, DiffPoolError> DiffPool::apply(const DiffPoolAction& action) {
  const std::size_t count = entries_.size();
  const auto left = left_id_;
  const auto right = right_id_;
  auto side = [&](DiffSide s) -> std::optional<std::string>& {
    return s == DiffSide::Left ? left_id_ : right_id_;
  };

  if (auto* remove = std::get_if<diff_action::Remove>(&action)) {
    std::erase_if(entries_, [&](const PooledRequest& e) { return e.id == remove->id; });
    if (left_id_ == remove->id) left_id_.reset();
    if (right_id_ == remove->id) right_id_.reset();
  } else if (auto* assign = std::get_if<diff_action::Assign>(&action)) {
    if (!find(assign->id)) return std::unexpected(DiffPoolError{DiffPoolError::Kind::EntryNotFound, {}});
    auto& chosen = side(assign->side);
    auto& other = side(assign->side == DiffSide::Left ? DiffSide::Right : DiffSide::Left);
    if (other == assign->id) other = chosen;
    chosen = assign->id;
  } else if (auto* clear_side = std::get_if<diff_action::ClearSide>(&action)) {
    side(clear_side->side).reset();
  } else if (std::holds_alternative<diff_action::Swap>(action)) {
    std::swap(left_id_, right_id_);
  } else {
    entries_.clear();
    left_id_.reset();
    right_id_.reset();
  }

  const bool changed = entries_.size() != count || left_id_ != left || right_id_ != right;
  if (changed) ++revision_;
  return changed;
}

DiffPoolSnapshot DiffPool::snapshot() const {
  DiffPoolSnapshot s;
  s.revision = revision_;
  s.left_id = left_id_;
  s.right_id = right_id_;
  s.entries.reserve(entries_.size());
  for (const auto& e : entries_) s.entries.push_back({e.id, e.version, e.summary});
  return s;
}

const PooledRequest* DiffPool::find(std::string_view entry_id) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const PooledRequest& e) { return e.id == entry_id; });
  return it == entries_.end() ? nullptr : &*it;
}

DiffPoolSnapshot DiffPoolState::get_diff_pool() const {
  std::lock_guard lock(mu_);
  return pool_.snapshot();
}

void DiffPoolState::emit_diff_pool(const DiffPoolSnapshot& snapshot) const {
  events_.emit("diff:updated", snapshot);
}

std::expected<DiffPoolSnapshot, DiffPoolError> DiffPoolState::add_to_diff(DiffOriginKey key,
                                                                          models::RequestDetails details) {
  DiffPoolSnapshot snapshot;
  {
    std::lock_guard lock(mu_);
    if (auto added = pool_.add(std::move(key), std::move(details)); !added)
      return std::unexpected(added.error());
    snapshot = pool_.snapshot();
  }
  emit_diff_pool(snapshot);
  return snapshot;
}

std::expected<DiffPoolSnapshot, DiffPoolError> DiffPoolState::update_diff_pool(const DiffPoolAction& action) {
  DiffPoolSnapshot snapshot;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto applied = pool_.apply(action);
    if (!applied) return std::unexpected(applied.error());
    changed = *applied;
    snapshot = pool_.snapshot();
  }
  if (changed) emit_diff_pool(snapshot);
  return snapshot;
}

std::optional<models::RequestDetailsPreview> DiffPoolState::get_diff_entry_details(
    std::string_view entry_id, uint64_t body_size_limit) const {
  std::lock_guard lock(mu_);
  const PooledRequest* entry = pool_.find(entry_id);
  if (entry == nullptr) return std::nullopt;
  return models::RequestDetailsPreview::from_details(entry->details, body_size_limit);
}

}  // namespace corvane::state
