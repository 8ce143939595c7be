// The update's signature check against files signed by the real minisign with a key pair made for
// this run: the pre-hashed and the legacy forms verify, and each kind of damage is refused with its
// own text.
#include "updater/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/files.h"
#include "updater_keys.h"

namespace corvane::updater::signature {
namespace {

using corvane::testing::ScratchDir;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// The key pair is made once for the suite, since each one costs a run of the minisign tool; tests
// only read it.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new testing_keys::KeyPair(testing_keys::make_key_pair()); }
  static void TearDownTestSuite() { delete keys_; }
  static testing_keys::KeyPair* keys_;
};
testing_keys::KeyPair* SignatureTest::keys_ = nullptr;

TEST_F(SignatureTest, MinisignSignaturesVerifyPrehashedAndLegacy) {
  const std::string file = "the new program\n" + std::string(1000, 'x');
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
    auto box = keys_->sign(file, legacy);
    EXPECT_TRUE(verify(bytes_of(file), keys_->public_box, box));
    // A box followed by a line break verifies like the bare box.
    EXPECT_TRUE(verify(bytes_of(file), keys_->public_box + "\n", "  " + box + "\r\n"));
    auto changed = file;
    // Flips one bit at index 3, turning the space of "the new" into '!'. The length stays the
    // same, so only the content can give the change away.
    changed[3] ^= 1;
    auto refused = verify(bytes_of(changed), keys_->public_box, box);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("the signature does not match the updater key: "))
        << refused.error();
  }
}

TEST_F(SignatureTest, DamagedBoxesAndKeysAreRefusedWithTheirStep) {
  const std::string file = "payload";
  auto box = keys_->sign(file, false);
  // A second pair has its own key id, which lets the mismatch be found by id.
  auto other = testing_keys::make_key_pair();
  // A line break inside the box is refused, unlike the white space around it that the test above
  // accepts.
  std::string wrapped = box.substr(0, 40) + "\n" + box.substr(40);
  // Proper Base64 of bytes that cannot occur in UTF-8, so decoding succeeds and the text check is
  // the step that refuses it.
  std::string not_text = testing_keys::base64("untrusted comment: \xff\xfe\n");
  struct Case {
    const char* name;
    // The expected text is only a prefix: it names the step that refused, and the detail after the
    // colon is left open.
    std::string key, sig, starts_with;
  } cases[] = {
      {"wrapped box", keys_->public_box, wrapped, "the signature is not base64: "},
      {"key not base64", "not*base64", box, "the updater key is not base64: "},
      {"signature not UTF-8", keys_->public_box, not_text, "the signature is not text"},
      {"key not UTF-8", not_text, box, "the updater key is not text"},
      {"key of another id", other.public_box, box, "the signature does not match the updater key: "},
      {"key box holding no key", testing_keys::base64("hello\n"), box,
       "the updater key is not a minisign public key: "},
      {"signature box holding no signature", keys_->public_box, keys_->public_box,
       "the signature is not a minisign signature: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify(bytes_of(file), c.key, c.sig);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.starts_with)) << result.error();
  }
  // A trusted comment changed after signing breaks the global signature.
  auto sig_file = *decode_box(box);
  // The search includes the line break because the first line's "untrusted comment: " also
  // contains "trusted comment: ". The 18 is the length of the searched text, so the insertion
  // lands at the start of the comment itself.
  auto at = sig_file.find("\ntrusted comment: ") + 18;
  sig_file.insert(at, "x");
  // The file and its own signature are untouched here; only the global signature covers the
  // trusted comment.
  auto forged = verify(bytes_of(file), keys_->public_box, testing_keys::base64(sig_file));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(),
            "the signature does not match the updater key: the global signature does not verify the trusted "
            "comment");
  // Same arguments as the "key of another id" case, which has already asserted a refusal, so
  // error() can be read directly.
  auto by_other = verify(bytes_of(file), other.public_box, box);
  EXPECT_NE(by_other.error().find("not with key"), std::string::npos) << by_other.error();
}

// Each text must be the one canonical encoding of its bytes. "aGk=" leaves two spare bits after
// "hi", and 'k' (100100) has them as 00 while 'l' (100101) has 01, so a lenient decoder would read
// both as "hi". Missing, surplus or misplaced padding, spaces and characters outside the alphabet
// are refused too.
TEST(Base64, StrictCanonicalDecoding) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view decoded;
  } cases[] = {
      {"", true, ""},      {"aGk=", true, "hi"}, {"aGVsbG8=", true, "hello"}, {"aGk", false, ""},
      {"aGl=", false, ""},  // trailing bits set: not the canonical form of "hi"
      {"aG=k", false, ""}, {"a Gk=", false, ""}, {"aGk==", false, ""},        {"aGk-", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = base64_decode(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    // A wrong outcome is already reported above; this guard keeps the value from being read when
    // there is none.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.decoded);
    }
  }
}

}  // namespace
}  // namespace corvane::updater::signature
