// Clients that reject our certificates: telling refusals from plain closes, identifying the client,
// and a bounded memory of accepted handshakes, also under concurrency.
#include "state/hosts/certificate_rejections.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <barrier>
#include <thread>

namespace corvane::state {
namespace {

// Checks how a failed handshake is judged: rejecting_client() first works out who the client is,
// then CertificateRejections looks up that client together with the host. A plain close by a pair
// that accepted before is no refusal, while an alert is one and also removes the pair. The last
// argument of is_refusal() is true for a plain close and false for an alert. counts_as_refusal()
// joins both steps for a whole record, and the remaining tests hold the memory to its size limit.
TEST(RejectingClient, Identification) {
  const SimulatorDevice sim{"SIM-1", "iPhone", std::nullopt, models::SimulatorFamily::Other};
  struct Case {
    std::string_view peer;
    std::optional<std::string_view> name;
    bool with_simulator;
    RejectingClient expected;
  };
  const Case cases[] = {
      {"127.0.0.1", "Safari", false, ApplicationClient{"Safari"}},
      {"127.0.0.1", "  Safari \t", false, ApplicationClient{"Safari"}},
      {"::1", "Safari", true, SimulatorApplicationClient{"SIM-1", "Safari"}},
      {"127.9.9.9", "Safari", false, ApplicationClient{"Safari"}},
      {"127.0.0.1", "   ", false, AddressClient{"127.0.0.1"}},
      {"127.0.0.1", std::nullopt, false, AddressClient{"127.0.0.1"}},
      {"192.168.1.20", "Safari", false,
       AddressClient{"192.168.1.20"}},  // a name from another machine is ignored
      {"::ffff:192.168.1.20", std::nullopt, false, AddressClient{"192.168.1.20"}},
      {"::ffff:127.0.0.1", "Safari", false, ApplicationClient{"Safari"}},
      {"fe80::1", std::nullopt, false, AddressClient{"fe80::1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejecting_client(c.peer, c.name, c.with_simulator ? std::optional(sim) : std::nullopt),
              c.expected)
        << c.peer;
  }
}

TEST(CertificateRejections, AcceptedPairsTellRefusalsFromCloses) {
  CertificateRejections memory;
  const RejectingClient app = ApplicationClient{"Safari"};
  const RejectingClient other = AddressClient{"10.0.0.2"};
  // Nothing remembered: every failure counts.
  EXPECT_TRUE(memory.is_refusal(app, "example.com", true));

  memory.note_accepted(app, "Example.COM");
  EXPECT_FALSE(memory.is_refusal(app, "example.com", true));  // hosts compare without ASCII case
  EXPECT_TRUE(memory.is_refusal(other, "example.com", true));
  EXPECT_TRUE(memory.is_refusal(app, "other.com", true));

  // An alert forgets the pair, so the next close counts too.
  memory.note_accepted(other, "keep.com");
  // Passing false reports an alert, which counts even though this pair was accepted.
  EXPECT_TRUE(memory.is_refusal(app, "example.com", false));
  EXPECT_TRUE(memory.is_refusal(app, "example.com", true));

  // Noted again because the alert removed it; without this, the check after forget_all() would
  // prove nothing for this pair.
  memory.note_accepted(app, "example.com");
  memory.forget_all();
  EXPECT_TRUE(memory.is_refusal(app, "example.com", true));
  EXPECT_TRUE(memory.is_refusal(other, "keep.com", true));
}

TEST(CertificateRejections, CountsAsRefusalIdentifiesTheClient) {
  CertificateRejections memory;
  memory.note_accepted(rejecting_client("127.0.0.1", "Safari", std::nullopt), "a.com");
  // Matches the accepted pair only after normalising: " Safari " is trimmed and "A.com" is
  // compared without case.
  CertificateRejection closed{
      {{"Host", "a.com:443"}}, "127.0.0.1", "A.com", " Safari ", std::nullopt, 443, true};
  EXPECT_FALSE(memory.counts_as_refusal(closed));
  closed.application_name.reset();  // now it is the address, which never accepted
  EXPECT_TRUE(memory.counts_as_refusal(closed));
  // The URL keeps the host's spelling and states the port.
  EXPECT_EQ(refused_connect_url("A.com", 8443), "https://A.com:8443");
}

TEST(CertificateRejections, FullMemoryEvictsTheOldestAcceptance) {
  CertificateRejections memory;
  // The index only makes the clients distinct. Values above 255 give no real address, which is
  // harmless because AddressClient is built directly here.
  auto client = [](std::size_t i) {
    return RejectingClient(AddressClient{"10.0." + std::to_string(i) + ".1"});
  };
  for (std::size_t i = 0; i < CertificateRejections::kMaxPairs; ++i) memory.note_accepted(client(i), "h.com");
  memory.note_accepted(client(0), "h.com");  // a repeat evicts nothing and makes pair 0 the newest
  EXPECT_EQ(memory.size(), CertificateRejections::kMaxPairs);
  // Counts as a new client as long as kMaxPairs is at most 9999, since the loop used the indexes
  // below kMaxPairs.
  memory.note_accepted(client(9999), "h.com");
  EXPECT_EQ(memory.size(), CertificateRejections::kMaxPairs);
  EXPECT_FALSE(memory.is_refusal(client(0), "h.com", true));
  EXPECT_TRUE(memory.is_refusal(client(1), "h.com", true));  // the oldest went
  // Pair 2 is still there, so the newcomer pushed out a single entry.
  EXPECT_FALSE(memory.is_refusal(client(2), "h.com", true));
}

TEST(CertificateRejections, ConcurrentHandshakesStayWithinTheBound) {
  CertificateRejections memory;
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < 600; ++i) {
          // Thread and index are both in the address, which gives 8 * 600 = 4800 different
          // clients, and no thread touches another's pairs.
          const RejectingClient c = AddressClient{fmt::format("10.{}.{}.1", t, i)};
          memory.note_accepted(c, "h.com");
          // Multiples of 7 are plain closes and leave their pair in place; the rest are alerts
          // that remove the pair just noted. Insertions, removals and lookups therefore overlap,
          // and some pairs remain for the final check.
          memory.is_refusal(c, "h.com", i % 7 == 0);
        }
      });
  }
  EXPECT_LE(memory.size(), CertificateRejections::kMaxPairs);
  EXPECT_GT(memory.size(), 0u);
}

}  // namespace
}  // namespace corvane::state
