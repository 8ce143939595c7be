// The Secret Service credential store with no service on the bus: every call fails promptly and
// cleanly.
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace corvane::platform {
namespace {

// No Secret Service answers on a bus that does not exist: every call must come back with an error
// value, promptly, instead of crashing or reporting success.
TEST(SecretServiceStoreTest, UnreachableServiceFailsEveryCallCleanly) {
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1), 0);
  const auto store = make_secret_service_store();
  const auto got = store->get("corvane.test", "account");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Secret Service lookup failed: ")) << got.error();
  const auto set = store->set("corvane.test", "account", "secret");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("Secret Service store failed: ")) << set.error();
  const auto removed = store->remove("corvane.test", "account");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("Secret Service delete failed: ")) << removed.error();
}

}  // namespace
}  // namespace corvane::platform
