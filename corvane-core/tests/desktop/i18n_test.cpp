// The text tables and their lookups.

#include "desktop/i18n.h"

#include <gtest/gtest.h>

#include <set>

#include "support/log_capture.h"

namespace corvane::desktop {
namespace {

// Only the part before the first '-' or '_' is compared, as a whole and ignoring letter case.
// "FR_fr" gives "FR" and matches French, while "english" has no separator and is not cut to "en".
// "-fr" has an empty first part, and a space is neither trimmed nor a separator, so "fr " stays
// unknown.
TEST(LanguageTag, MapsThePrefixBeforeTheFirstSeparator) {
  struct Case {
    const char* tag;
    std::optional<Locale> locale;
  };
  const Case cases[] = {
      {"fr-CA", Locale::French}, {"FR_fr", Locale::French},  {"fr", Locale::French},
      {"fr-", Locale::French},   {"EN-us", Locale::English}, {"de-DE", std::nullopt},
      {"pt_BR", std::nullopt},   {"english", std::nullopt},  {"-fr", std::nullopt},
      {"", std::nullopt},        {" fr", std::nullopt},      {"fr ", std::nullopt},
  };
  // The quotes around the tag keep the empty and the space-padded cases readable in a failure
  // message.
  for (const Case& c : cases) EXPECT_EQ(Locale::from_language_tag(c.tag), c.locale) << '"' << c.tag << '"';
}

// Both tables are walked with one index, so row i must hold the same key in each language.
TEST(TextTable, BothLanguagesHoldEveryKeyInOrderAndFrenchIsTranslated) {
  const i18n::Entry* en = i18n::table(Locale::English);
  const i18n::Entry* fr = i18n::table(Locale::French);
  std::set<std::string_view> groups;
  std::size_t same_text = 0;
  for (std::size_t i = 0; i < i18n::kEntryCount; ++i) {
    EXPECT_EQ(en[i].key, fr[i].key);
    // Looking a key up must lead back to its own row. Two rows with one key but different texts
    // would fail here, since the lookup can return only one of them.
    ASSERT_EQ(i18n::lookup(Locale::French, en[i].key), fr[i].text) << en[i].key;
    EXPECT_EQ(i18n::lookup(Locale::English, en[i].key), en[i].text);
    // The group is the text before the first dot, so "window.zoom" counts under "window". A key
    // without a dot would form a group of its own.
    groups.insert(en[i].key.substr(0, en[i].key.find('.')));
    if (en[i].text == fr[i].text) ++same_text;
  }
  // A key with a new first part raises this count, so the number has to change with it.
  EXPECT_EQ(groups.size(), 13u);
  // Only names that read the same in French ("Map Local", "Zoom", "Diff", "Services") are shared.
  EXPECT_LE(same_text, 4u);
  EXPECT_EQ(i18n::translate(Locale::French, "window.zoom"), "Zoom");
  EXPECT_EQ(i18n::translate(Locale::French, "tools.mapLocal"), "Map Local");
  EXPECT_EQ(i18n::translate(Locale::French, "app.settings"), "R\u00e9glages...");
  EXPECT_EQ(i18n::translate(Locale::French, "windowTitles.main"), "D\u00e9bogueur de proxy HTTP/HTTPS");
  EXPECT_EQ(i18n::translate(Locale::English, "tray.startProxy"), "Start Proxy");
}

TEST(TextTable, AMissingKeyIsLoggedOnceAndShownAsItsId) {
  // The capture must exist before the call, and comparing the full list also proves that nothing
  // else was logged.
  testing::LogCapture logs;
  EXPECT_EQ(i18n::translate(Locale::French, "tray.nothingHere"), "tray.nothingHere");
  EXPECT_EQ(logs.lines(),
            (std::vector<testing::LogLine>{
                {spdlog::level::err, "Missing native menu translation for `tray.nothingHere` in `fr`"}}));
  // Prefixes and near keys never match: the comparison is on whole bytes.
  EXPECT_EQ(i18n::lookup(Locale::English, "app"), std::nullopt);
  // Unlike translate, lookup reports a miss as nullopt instead of handing back the key.
  EXPECT_EQ(i18n::lookup(Locale::English, "app.quitX"), std::nullopt);
  EXPECT_EQ(i18n::lookup(Locale::English, "App.quit"), std::nullopt);
}

TEST(TranslateWith, SubstitutesNamedPlaceholders) {
  using Params = std::vector<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(i18n::translate_with(Locale::English, "markers.added.title", {{"number", "3"}}),
            "Marker 3 added");
  EXPECT_EQ(i18n::translate_with(Locale::French, "markers.added.title", {{"number", "3"}}),
            "Marqueur 3 ajout\u00e9");
  // A placeholder with no matching parameter stays visible as written; it is not replaced by an
  // empty string.
  EXPECT_EQ(i18n::translate_with(Locale::English, "markers.added.title", {}), "Marker {{number}} added");
  // When a name is given twice the first pair wins, so the text says 9 and not 10.
  EXPECT_EQ(
      i18n::translate_with(Locale::English, "markers.limitReached.body", Params{{"max", "9"}, {"max", "10"}}),
      "All 9 markers are in use. Remove one in Corvane to add another.");
  // A value is not searched again, so a placeholder inside it stays.
  EXPECT_EQ(i18n::translate_with(Locale::English, "markers.added.title", {{"number", "{{number}}"}}),
            "Marker {{number}} added");
}

TEST(TranslateWith, TemplatesWithoutAClosedPlaceholderComeBackUnchanged) {
  // Missing keys give the key as template, which lets these shapes be tried directly.
  testing::LogCapture logs;
  using Params = std::vector<std::pair<std::string_view, std::string_view>>;
  // The pair with the empty name is what lets "{{}}" resolve to "empty" below.
  const Params params{{"number", "7"}, {"", "empty"}};
  struct Case {
    const char* tmpl;
    const char* out;
  };
  // Names must match exactly, including spaces and capitals. In "{{{number}}}" the first two
  // braces open the placeholder, so the name read is "{number", which matches nothing and leaves
  // the text whole. An opening without a close is copied as it is, even after an earlier
  // replacement.
  const Case cases[] = {
      {"a {{number b", "a {{number b"},
      {"a {{ number }} b", "a {{ number }} b"},
      {"{{}}", "empty"},
      {"{{number}}{{number}}", "77"},
      {"{{{number}}}", "{{{number}}}"},
      {"x {{Number}}", "x {{Number}}"},
      {"{{number}} {{", "7 {{"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(i18n::translate_with(Locale::English, c.tmpl, params), c.out) << c.tmpl;
}

}  // namespace
}  // namespace corvane::desktop
