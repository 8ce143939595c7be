// The language and theme commands: what they store, save and refresh.

#include "commands/appearance.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/persistence/log.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace corvane::commands::appearance {
namespace {

using desktop::DesktopApp;
using desktop::DesktopState;
using desktop::Locale;
using desktop::ThemeMode;

struct AppearanceCommands : ::testing::Test {
  testing::ScratchDir dir;
  std::shared_ptr<DesktopState> state = DesktopState::load(dir.path(), "en_US");
  int relocalised = 0;
  std::vector<ThemeMode> themes;
  testing::LogCapture layer{storage::persistence::logger(), spdlog::level::info};

  AppearanceCommands() {
    auto app = std::make_shared<DesktopApp>();
    app->refresh_localized_ui = [this] { ++relocalised; };
    app->refresh_window_appearance = [this](ThemeMode theme) { themes.push_back(theme); };
    state->connect(app);
  }
  nlohmann::json file() {
    return nlohmann::json::parse(testing::file_text(dir / "appearance_settings.json"));
  }
};

TEST_F(AppearanceCommands, LanguageChangesSaveAndRelocaliseOnce) {
  EXPECT_EQ(set_app_language(*state, "de"), std::unexpected(std::string("Unsupported language: de")));
  EXPECT_EQ(set_app_language(*state, " fr"), std::unexpected(std::string("Unsupported language:  fr")));
  EXPECT_EQ(set_app_language(*state, "en-GB"), (std::expected<void, std::string>{}));  // already English
  EXPECT_EQ(relocalised, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "appearance_settings.json"));

  ASSERT_TRUE(set_app_language(*state, "fr-CA"));
  EXPECT_EQ(relocalised, 1);
  ASSERT_TRUE(layer.wait_for(spdlog::level::info, "Saved appearance settings to disk"));
  EXPECT_EQ(testing::file_text(dir / "appearance_settings.json"),
            "{\n  \"trayIconVisible\": true,\n  \"language\": \"fr\",\n  \"themeMode\": \"system\"\n}");
  EXPECT_EQ(get_appearance_settings(*state).dump(),
            R"({"trayIconVisible":true,"language":"fr","themeMode":"system"})");
  ASSERT_TRUE(set_app_language(*state, "FR"));
  EXPECT_EQ(relocalised, 1);
  // The next start reads back what was saved.
  EXPECT_EQ(DesktopState::load(dir.path(), "en")->get_locale(), Locale::French);
}

TEST_F(AppearanceCommands, ThemeChangesReachTheWindows) {
  EXPECT_EQ(set_app_theme_mode(*state, "auto"), std::unexpected(std::string("Unsupported theme mode: auto")));
  ASSERT_TRUE(set_app_theme_mode(*state, "  Dark\t"));
  ASSERT_TRUE(set_app_theme_mode(*state, "dark"));
  EXPECT_EQ(themes, std::vector<ThemeMode>{ThemeMode::Dark});
  ASSERT_TRUE(layer.wait_for(spdlog::level::info, "Saved appearance settings to disk"));
  EXPECT_EQ(file()["themeMode"], "dark");
  EXPECT_EQ(DesktopState::load(dir.path(), "en")->get_theme_mode(), ThemeMode::Dark);
}

}  // namespace
}  // namespace corvane::commands::appearance
