// AppState's saved-request operations: each obtains the repository, then runs one repository
// operation on the blocking pool; errors leave as their outermost message.

#include <utility>

#include "base/run_blocking.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "storage/saved_request_repository.h"

namespace corvane::state {

namespace {

using Repository = std::shared_ptr<const storage::SavedRequestRepository>;

// Runs `operation(repository)` on the pool and keeps only the outermost message of a failure.
template <class F>
auto run_on_repository(base::BlockingPool& pool, Repository repository, F operation)
    -> boost::asio::awaitable<std::expected<
        typename std::invoke_result_t<F, const storage::SavedRequestRepository&>::value_type, std::string>> {
  auto job = base::run_blocking(pool, [repository = std::move(repository), operation = std::move(operation)] {
    return operation(*repository);
  });
  auto result = co_await std::move(job);
  if (!result) co_return std::unexpected(result.error().outermost());
  co_return std::move(*result);
}

// A saved request by id for lookups by origin; the state may be gone by then.
boost::asio::awaitable<RequestDetailsLookupResult> look_up_saved_request(std::weak_ptr<AppState> weak,
                                                                         std::string id) {
  auto state = weak.lock();
  if (!state) co_return std::optional<models::RequestDetails>{};
  auto reading = state->get_saved_request_details(std::move(id));
  co_return co_await std::move(reading);
}

}  // namespace

void AppState::install_saved_request_lookup(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  state->set_request_details_lookup(models::RequestOrigin::Saved, [weak](std::string id) {
    return look_up_saved_request(weak, std::move(id));
  });
}

boost::asio::awaitable<std::expected<Repository, std::string>> AppStateSessions::saved_request_repository()
    const {
  using Opened = std::expected<Repository, std::string>;
  Fields& f = fields();
  auto opening =
      f.saved_request_repository.get_or_open<std::string>([&f]() -> boost::asio::awaitable<Opened> {
        auto job = base::run_blocking(f.pool, [&f] {
          return storage::SavedRequestRepository::open(f.data_dir / storage::kSavedRequestDatabaseFile,
                                                       f.clock);
        });
        auto repository = co_await std::move(job);
        // The cause is neither appended nor logged: the user sees one sentence.
        if (!repository)
          co_return std::unexpected(std::string("failed to initialize saved request repository"));
        co_return std::make_shared<const storage::SavedRequestRepository>(std::move(*repository));
      });
  co_return co_await std::move(opening);
}

boost::asio::awaitable<std::expected<models::SavedRequestSummary, std::string>>
AppStateSessions::save_saved_request(std::string id) const {
  auto details = fields().traffic.get_request_details(id);
  if (!details) co_return std::unexpected(std::string("Request not found"));
  const auto summary = models::RequestSummary::from_details(*details);
  if (summary.scheme != "https") co_return std::unexpected(std::string("Only HTTPS requests can be saved"));
  const auto& client = details->request.client;
  if (!app().is_ssl_enabled_for_request(summary.host,
                                        client ? std::optional<std::string_view>(*client) : std::nullopt)) {
    co_return std::unexpected(std::string("SSL interception is not enabled for this request"));
  }
  auto opening = saved_request_repository();
  auto repository = co_await std::move(opening);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto saving = run_on_repository(fields().pool, std::move(*repository),
                                  [details = std::move(*details)](const storage::SavedRequestRepository& r) {
                                    return r.save_request(details);
                                  });
  co_return co_await std::move(saving);
}

boost::asio::awaitable<std::expected<std::vector<models::SavedRequestSummary>, std::string>>
AppStateSessions::get_saved_requests() const {
  auto opening = saved_request_repository();
  auto repository = co_await std::move(opening);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto listing =
      run_on_repository(fields().pool, std::move(*repository),
                        [](const storage::SavedRequestRepository& r) { return r.list_saved_requests(); });
  co_return co_await std::move(listing);
}

boost::asio::awaitable<std::expected<storage::SavedRequestPage, std::string>>
AppStateSessions::get_saved_requests_page(uint64_t limit, uint64_t offset) const {
  auto opening = saved_request_repository();
  auto repository = co_await std::move(opening);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto paging = run_on_repository(fields().pool, std::move(*repository),
                                  [limit, offset](const storage::SavedRequestRepository& r) {
                                    return r.list_saved_requests_page(limit, offset);
                                  });
  co_return co_await std::move(paging);
}

boost::asio::awaitable<std::expected<std::optional<models::RequestDetails>, std::string>>
AppStateSessions::get_saved_request_details(std::string id) const {
  auto opening = saved_request_repository();
  auto repository = co_await std::move(opening);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto reading = run_on_repository(
      fields().pool, std::move(*repository),
      [id = std::move(id)](const storage::SavedRequestRepository& r) { return r.get_request_details(id); });
  co_return co_await std::move(reading);
}

boost::asio::awaitable<std::expected<std::optional<models::RequestDetailsPreview>, std::string>>
AppStateSessions::get_saved_request_details_preview(std::string id, uint64_t body_size_limit) const {
  auto opening = saved_request_repository();
  auto repository = co_await std::move(opening);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto reading =
      run_on_repository(fields().pool, std::move(*repository),
                        [id = std::move(id), body_size_limit](const storage::SavedRequestRepository& r) {
                          return r.get_request_details_preview(id, body_size_limit);
                        });
  co_return co_await std::move(reading);
}

boost::asio::awaitable<std::expected<void, std::string>> AppStateSessions::remove_saved_request(
    std::string id) const {
  auto opening = saved_request_repository();
  auto repository = co_await std::move(opening);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto removing = run_on_repository(
      fields().pool, std::move(*repository),
      [id = std::move(id)](const storage::SavedRequestRepository& r) { return r.delete_request(id); });
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  if (!*removed) co_return std::unexpected(std::string("Saved request not found"));
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::state
