// The leaf certificate cache as every intercepted connection meets it: a miss that signs a new
// leaf, and a hit shared by several threads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "certs/manager.h"

namespace {

namespace fs = std::filesystem;
using corvane::certs::CertificateManager;

struct OpenedCa {
  fs::path dir;
  std::shared_ptr<CertificateManager> manager;
  OpenedCa() {
    std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto opened = CertificateManager::open(dir);
    if (!opened) std::abort();
    manager = std::move(*opened);
  }
  ~OpenedCa() { fs::remove_all(dir); }
};

// A cache miss: a new P-256 key, a leaf signed by the CA and its TLS server configuration.
void BM_LeafConfigMiss(benchmark::State& state) {
  OpenedCa ca;
  std::size_t n = 0;
  for (auto _ : state) {
    auto config = ca.manager->get_server_config("host" + std::to_string(n++) + ".example.test");
    if (!config) state.SkipWithError("leaf failed");
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_LeafConfigMiss)->Unit(benchmark::kMicrosecond);

// A cache hit: one shard read lock and a reference count; the threads share one manager.
void BM_LeafConfigHit(benchmark::State& state) {
  static OpenedCa ca;
  if (!ca.manager->get_server_config("www.example.test")) state.SkipWithError("leaf failed");
  for (auto _ : state) {
    auto config = ca.manager->get_server_config("www.example.test");
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_LeafConfigHit)->ThreadRange(1, 4);

}  // namespace
