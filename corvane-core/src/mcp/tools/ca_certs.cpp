// The CA certificate tools.

#include "mcp/tools/ca_certs.h"

#include <exception>
#include <variant>

#include "base/run_blocking.h"
#include "certs/simulator.h"
#include "network/fair_semaphore.h"
#include "state/app_state.h"

namespace corvane::mcp::tools::ca_certs {

namespace cc = corvane::certs;

namespace {

struct CaFacts {
  cc::CaCertificateInfo info;
  cc::CaTrustStatus trust = cc::CaTrustStatus::NotTrusted;
};

// The read and the trust check, or the read's error, or what made the task itself fail.
struct ReadOutcome {
  std::expected<CaFacts, cc::Error> facts = std::unexpected(cc::Error("not read"));
  std::optional<std::string> task_failure;
};

ReadOutcome read_facts(const std::filesystem::path& data_dir, cc::trust::CaTrust& trust) {
  ReadOutcome out;
  try {
    auto info = cc::manager::read_ca_certificate_info(data_dir);
    if (!info) {
      out.facts = std::unexpected(std::move(info.error()));
      return out;
    }
    auto der = cc::manager::read_cert_der(cc::manager::ca_cert_file(data_dir));
    if (!der) {
      out.facts = std::unexpected(std::move(der.error()));
      return out;
    }
    CaFacts facts{std::move(*info), cc::CaTrustStatus::NotTrusted};
    if (*der) {
      const cc::CaTrustStatus status = trust.ca_trust_status(**der);
      if (status == cc::CaTrustStatus::Trusted || status == cc::CaTrustStatus::Denied) facts.trust = status;
    }
    out.facts = std::move(facts);
  } catch (const std::exception& e) {
    out.task_failure = e.what();
  }
  return out;
}

}  // namespace

boost::asio::awaitable<GetCaInfoOutput> get_ca_info(std::shared_ptr<state::AppState> state) {
  auto locking = state->hold_certificate_operation();
  const network::SemaphorePermit permit = co_await std::move(locking);
  auto reading = base::run_blocking(state->blocking_pool(), [dir = state->data_dir(), state] {
    return read_facts(dir, state->ca_trust());
  });
  ReadOutcome read = co_await std::move(reading);

  GetCaInfoOutput out;
  if (read.task_failure || !read.facts) {
    out.trust_status = cc::CaTrustStatus::Unknown;
    out.error = read.task_failure ? "CA certificate read task failed: " + *read.task_failure
                                  : "Failed to read CA certificate: " + read.facts.error().full_text();
    co_return out;
  }
  cc::CaCertificateInfo& info = read.facts->info;
  out.success = true;
  out.exists = info.exists;
  out.source = info.source;
  out.name = std::move(info.name);
  out.path = std::move(info.path);
  out.fingerprint_sha256 = std::move(info.fingerprint_sha256);
  out.valid_from = std::move(info.valid_from);
  out.expires_at = std::move(info.expires_at);
  out.trust_status = read.facts->trust;
  out.trusted = out.trust_status == cc::CaTrustStatus::Trusted;
  co_return out;
}

boost::asio::awaitable<InstallCaToIosSimulatorOutput> install_to_ios_simulator(
    std::shared_ptr<state::AppState> state, InstallCaToIosSimulatorInput input) {
  auto locking = state->hold_certificate_operation();
  const network::SemaphorePermit permit = co_await std::move(locking);
  // The udid is checked before any command runs, inside the engine's install.
  auto installing = base::run_blocking(
      state->blocking_pool(),
      [state, cert = cc::manager::ca_cert_file(state->data_dir()),
       udid = std::move(input.udid)]() -> std::expected<cc::simulator::SimulatorInstall, std::string> {
        try {
          return cc::simulator::install_ca_to_simulator(state->command_runner(), cert, udid);
        } catch (const std::exception& e) {
          return std::unexpected(std::string("Simulator install task failed: ") + e.what());
        }
      });
  auto installed = co_await std::move(installing);
  InstallCaToIosSimulatorOutput out;
  if (!installed) {
    out.error = std::move(installed.error());
    co_return out;
  }
  out.success = true;
  out.udid = std::move(installed->udid);
  out.device_name = std::move(installed->name);
  out.certificate_path = std::move(installed->certificate_path);
  co_return out;
}

}  // namespace corvane::mcp::tools::ca_certs
