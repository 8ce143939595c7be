// Copies of the program share a data directory: two processes released at the same moment on one
// CA folder must leave a pair whose key belongs to its certificate, and every copy must sign with
// that pair.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "certs/manager.h"
#include "certs/x509.h"
#include "support/files.h"

namespace corvane::certs {
namespace {

namespace fs = std::filesystem;

enum class Step { Open, Regenerate };

// What a copy reports: the fingerprint of the CA it ended with, or its error.
std::string run_step(Step step, const fs::path& data_dir) {
  if (step == Step::Open) {
    auto opened = CertificateManager::open(data_dir);
    if (!opened) return "error: " + opened.error().full_text();
    return manager::ca_fingerprint_sha256((*opened)->ca_der());
  }
  auto info = manager::regenerate_ca(data_dir);
  if (!info) return "error: " + info.error().full_text();
  return info->fingerprint_sha256.value_or("error: no fingerprint");
}

// A child process that waits for the end of the `go` pipe before its step and writes its report to
// a pipe of its own.
struct Copy {
  pid_t pid = -1;
  int report = -1;

  Copy(Step step, const fs::path& data_dir, const int (&go)[2]) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      ::close(go[1]);
      char byte;
      (void)::read(go[0], &byte, 1);
      const std::string text = run_step(step, data_dir);
      (void)::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    report = out[0];
  }

  std::string finish() {
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(report, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(report);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return text;
  }
};

// The fingerprint of the own pair on disk, or the reason it is no usable pair.
std::string pair_on_disk(const fs::path& data_dir) {
  const fs::path dir = manager::certs_dir(data_dir);
  auto der = manager::read_cert_der(manager::slot_file(dir, CaSource::Generated, "crt"));
  if (!der || !*der) return "error: no certificate";
  auto key =
      x509::key_from_pkcs8_pem(testing::file_text(manager::slot_file(dir, CaSource::Generated, "key")));
  if (!key) return "error: no key";
  if (auto issuer = manager::ca_issuer(**der, key->get()); !issuer)
    return "error: " + issuer.error().full_text();
  return manager::ca_fingerprint_sha256(**der);
}

TEST(CaRace, TwoProcessesOnAFreshDataDirectoryLeaveOneMatchingPair) {
  struct Case {
    const char* what;
    Step first;
    Step second;
    int rounds;
  };
  const Case cases[] = {
      {"two first starts", Step::Open, Step::Open, 100},
      {"a start beside a regeneration", Step::Open, Step::Regenerate, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int mismatched = 0;
    for (int round = 0; round < c.rounds; ++round) {
      testing::ScratchDir dir;
      const fs::path data_dir = dir.path() / "data";
      int go[2];
      ASSERT_EQ(::pipe(go), 0);
      Copy a(c.first, data_dir, go);
      Copy b(c.second, data_dir, go);
      ::close(go[0]);
      ::close(go[1]);  // releases both at once
      const std::string first = a.finish();
      const std::string second = b.finish();
      const std::string disk = pair_on_disk(data_dir);
      const bool ok = !disk.starts_with("error") && !first.starts_with("error") &&
                      !second.starts_with("error") && (c.second == Step::Regenerate || first == second) &&
                      (first == disk || second == disk);
      if (!ok) {
        ++mismatched;
        ADD_FAILURE() << "round " << round << ": first " << first << ", second " << second << ", on disk "
                      << disk;
      }
    }
    EXPECT_EQ(mismatched, 0) << "of " << c.rounds << " rounds";
  }
}

}  // namespace
}  // namespace corvane::certs
