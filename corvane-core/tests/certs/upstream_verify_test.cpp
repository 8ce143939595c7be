// Judging an origin's certificate: names it covers, its dates, which problem a verify failure is,
// and the observer that keeps the latest rejection.
#include "certs/upstream_verify.h"

#include <gtest/gtest.h>

#include "certs/test_ca_support.h"

namespace corvane::certs {
namespace {

using namespace std::chrono_literals;

TEST(PresentedName, Covers) {
  struct Case {
    PresentedName name;
    std::string host;
    bool covers;
  };
  const Case cases[] = {
      {PresentedName::dns("*.example.com"), "WWW.Example.COM.", true},
      {PresentedName::dns("*.example.com"), "example.com", false},
      {PresentedName::dns("*.example.com"), "a.b.example.com", false},
      {PresentedName::dns("*.example.com"), ".example.com", false},
      {PresentedName::dns("example.com."), "EXAMPLE.com", true},
      {PresentedName::dns("*"), "example", false},
      {PresentedName::dns("w*.example.com"), "www.example.com", false},
      {PresentedName::dns("127.0.0.1"), "127.0.0.1", true},  // a DNS entry spelling an address is text
      {PresentedName::ip({127, 0, 0, 1}), "127.0.0.1", true},
      {PresentedName::ip({127, 0, 0, 1}), "localhost", false},
      {PresentedName::ip({127, 0, 0, 1}), "127.0.0.2", false},
      {PresentedName::ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1", true},
      {PresentedName::ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name.covers(c.host), c.covers) << c.name.text() << " vs " << c.host;
}

TEST(FormatCertTime, DateTimeAndOffset) {
  auto t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + 9h + 5min;
  EXPECT_EQ(format_cert_time(t), "2024-03-01 9:05:00.0 +00:00:00");
  EXPECT_EQ(format_cert_time(t + 250ms), "2024-03-01 9:05:00.25 +00:00:00");
}

class Classify : public ::testing::Test {
 protected:
  testing::TestCa ca;
  VerifyError unknown_issuer{VerifyError::Cause::UnknownIssuer, 20, "unable to get local issuer certificate"};
  VerifyError expired{VerifyError::Cause::Expired, 10, "certificate has expired"};
};

TEST_F(Classify, OnlyTheIssuer) {
  auto leaf = ca.issue({});
  auto problem = classify("localhost", RejectedChain{leaf.der, unknown_issuer});
  EXPECT_FALSE(problem.fault.names);
  EXPECT_FALSE(problem.fault.validity);
  EXPECT_TRUE(problem.fault.untrusted_issuer);
  EXPECT_EQ(problem.fingerprint, sha256(leaf.der));
  EXPECT_EQ(problem.summary(),
            "the certificate is not signed by a trusted authority (unable to get local issuer certificate)");
}

TEST_F(Classify, ExpiredAndWrongNameWithoutIssuerPart) {
  auto leaf = ca.issue({.san = "DNS:other.test,IP:10.0.0.1", .not_before = -48h, .not_after = -24h});
  auto now = std::chrono::system_clock::now();
  auto problem = classify("localhost", RejectedChain{leaf.der, expired}, now);
  ASSERT_TRUE(problem.fault.names);
  ASSERT_EQ(problem.fault.names->size(), 2u);
  EXPECT_EQ((*problem.fault.names)[1].text(), "10.0.0.1");
  ASSERT_TRUE(problem.fault.validity);
  EXPECT_FALSE(problem.fault.untrusted_issuer);
  EXPECT_EQ(problem.summary(now), "the certificate does not cover this hostname, and expired on " +
                                      format_cert_time(problem.fault.validity->second) +
                                      " (certificate has expired)");
}

TEST_F(Classify, NotYetValid) {
  auto leaf = ca.issue({.not_before = 24h, .not_after = 48h});
  auto problem = classify("localhost", RejectedChain{leaf.der, expired});
  ASSERT_TRUE(problem.fault.validity);
  EXPECT_TRUE(problem.summary().starts_with("the certificate is not valid until "));
}

TEST_F(Classify, NoAlternativeNamesIsANameFaultWhateverTheCommonName) {
  auto leaf = ca.issue({.common_name = "localhost", .san = ""});
  auto problem = classify("localhost", RejectedChain{leaf.der, expired});
  ASSERT_TRUE(problem.fault.names);
  EXPECT_TRUE(problem.fault.names->empty());
}

TEST_F(Classify, SelfIssuedLeafIsUntrustedWhateverTheError) {
  auto leaf = ca.self_signed({.not_before = -48h, .not_after = -24h});
  auto problem = classify("localhost", RejectedChain{leaf.der, expired});
  EXPECT_TRUE(problem.fault.validity);
  EXPECT_TRUE(problem.fault.untrusted_issuer);
}

TEST_F(Classify, UnparsableLeafStillGivesAProblem) {
  auto problem = classify("localhost", RejectedChain{"not a certificate", expired});
  EXPECT_TRUE(problem.fault.untrusted_issuer);
  EXPECT_EQ(problem.fingerprint, sha256("not a certificate"));
  EXPECT_EQ(problem.summary(),
            "the certificate is not signed by a trusted authority (certificate has expired)");
}

TEST(UpstreamTlsObserver, LatestRejectionWinsAndTakeEmptiesTheSlot) {
  auto observer = UpstreamTlsObserver::create();
  observer->record({"first", {}});
  observer->record({"second", {}});
  auto taken = observer->take_rejection();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->leaf_der, "second");
  EXPECT_FALSE(observer->take_rejection());
}

}  // namespace
}  // namespace corvane::certs
