// The network settings file and the credential store: the parent proxy's password kept out of the
// file, taken only for its user, moved on save, and what a failing store or file write leaves.
#include "network/settings_file.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "network/config_json.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace corvane::network::config {
namespace {

namespace fs = std::filesystem;
using Kind = ParentProxyKind;
using corvane::testing::file_text;
using corvane::testing::put_file;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-netsettings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / kSettingsFileName; }
  std::optional<std::string> item() const {
    const auto items = store_.items();
    const auto it = items.find({std::string(kCredentialService), std::string(kCredentialAccount)});
    if (it == items.end()) return std::nullopt;
    return it->second;
  }

  static NetworkConfig with_parent(std::optional<std::string> user, std::optional<std::string> password) {
    NetworkConfig config;
    config.parent_proxy =
        ParentProxy{Kind::Socks5, "parent.test", 1080, std::move(user), std::move(password)};
    config.no_proxy_hosts = {"intranet.test"};
    config.dns_negative_ttl = Seconds{3};
    return config;
  }

  fs::path dir_;
  platform::MemoryCredentialStore store_;
};

TEST_F(SettingsFileTest, PasswordGoesToTheCredentialStoreAndComesBackOnLoad) {
  const NetworkConfig config = with_parent("bob", "hunter2");
  ASSERT_TRUE(save_settings_file(dir_, config, store_));
  EXPECT_EQ(file_text(file()), write_settings_file_text(config));
  EXPECT_EQ(file_text(file()).find("hunter2"), std::string::npos);
  EXPECT_EQ(item(), encode_parent_credential("bob", "hunter2"));

  EXPECT_EQ(load_settings_file(dir_, store_), config);

  // Dropping the credentials removes the item as well.
  const NetworkConfig plain = with_parent({}, {});
  ASSERT_TRUE(save_settings_file(dir_, plain, store_));
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_EQ(load_settings_file(dir_, store_), plain);
}

TEST_F(SettingsFileTest, LoadTakesThePasswordOnlyForTheUserItBelongsTo) {
  ASSERT_TRUE(save_settings_file(dir_, with_parent("bob", "hunter2"), store_));
  // The file edited by hand to name another user: the record has no password and fails validation.
  put_file(file(), write_settings_file_text(with_parent("alice", {})));
  testing::LogCapture logs;
  EXPECT_EQ(load_settings_file(dir_, store_), std::nullopt);
  EXPECT_TRUE(
      logs.contains(spdlog::level::err,
                    "Ignoring invalid network config from disk: parent proxy username and password must "
                    "either both be set or both be omitted"));
  EXPECT_TRUE(fs::exists(file())) << "an invalid file is left as it is";
}

TEST_F(SettingsFileTest, PasswordLeftInTheFileIsUsedAndMovedOnTheNextSave) {
  put_file(file(), write_json(with_parent("bob", "old-style")));
  const auto loaded = load_settings_file(dir_, store_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->parent_proxy->password, "old-style");
  ASSERT_TRUE(save_settings_file(dir_, *loaded, store_));
  EXPECT_EQ(file_text(file()).find("old-style"), std::string::npos);
  EXPECT_EQ(load_settings_file(dir_, store_), loaded);
}

TEST_F(SettingsFileTest, MissingOrCorruptFileLoadsAsNothing) {
  EXPECT_EQ(load_settings_file(dir_, store_), std::nullopt);
  put_file(file(), R"({"parentProxy":{"kind":"http","host":"h","port":65536}})");
  EXPECT_EQ(load_settings_file(dir_, store_), std::nullopt);
  EXPECT_FALSE(fs::exists(file())) << "a file the reader refuses is set aside";
}

TEST_F(SettingsFileTest, UnreachableStoreStillWritesTheFileAndSaysThePasswordWasNotKept) {
  ASSERT_TRUE(save_settings_file(dir_, with_parent("bob", "hunter2"), store_));

  store_.reachable(false);
  NetworkConfig next = with_parent("carol", "new-secret");
  next.no_proxy_hosts = {"intranet.test"};
  const auto saved = save_settings_file(dir_, next, store_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "Failed to save network config: the parent proxy password could not be kept in the credential "
            "store: the credential store is not running");
  const std::string written = file_text(file());
  EXPECT_NE(written.find("carol"), std::string::npos) << written;
  EXPECT_NE(written.find("intranet.test"), std::string::npos) << written;
  EXPECT_EQ(written.find("new-secret"), std::string::npos) << written;

  // The old item stays where it is and, belonging to another user, fills no password: the record
  // read back has the new settings and fails validation for the missing password, as any such file.
  store_.reachable(true);
  EXPECT_EQ(item(), encode_parent_credential("bob", "hunter2"));
  EXPECT_EQ(load_settings_file(dir_, store_), std::nullopt);
}

TEST_F(SettingsFileTest, UnreachableStoreDoesNotBlockSettingsWithoutPassword) {
  store_.reachable(false);
  const NetworkConfig plain = with_parent({}, {});
  ASSERT_TRUE(save_settings_file(dir_, plain, store_));
  EXPECT_EQ(load_settings_file(dir_, store_), plain);
}

TEST_F(SettingsFileTest, FailedFileWritePutsTheCredentialItemBack) {
  ASSERT_TRUE(save_settings_file(dir_, with_parent("bob", "hunter2"), store_));
  const fs::path missing = dir_ / "no-such-folder";
  for (const auto& next : {with_parent("carol", "new-secret"), with_parent({}, {})}) {
    const auto saved = save_settings_file(missing, next, store_);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Failed to write network config: ")) << saved.error();
    EXPECT_EQ(item(), encode_parent_credential("bob", "hunter2"));
  }
}

TEST(ParentCredentialItemTest, MatchesOnlyItsOwnUser) {
  struct Case {
    std::string item;
    std::string user;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {encode_parent_credential("bob", "pw"), "bob", "pw"},
      {encode_parent_credential("bob", "pw"), "bo", std::nullopt},
      {encode_parent_credential("bo", "bpw"), "bob", std::nullopt},
      {encode_parent_credential("a:b", ":c"), "a:b", ":c"},
      {encode_parent_credential("", "pw"), "", "pw"},
      {"99:bob", "bob", std::nullopt},
      {"x:bob", "bob", std::nullopt},
      {"bob", "bob", std::nullopt},
      {":bob", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(password_for(c.item, c.user), c.password) << c.item;
}

}  // namespace
}  // namespace corvane::network::config
