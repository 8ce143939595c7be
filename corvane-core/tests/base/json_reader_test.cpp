// The JSON pull reader: every token, syntax and type errors at their exact positions, the nesting
// limit, skipping what the caller leaves unread, and the first error sticking.
#include "base/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace corvane::base {
namespace {

// Most texts here go through the reader twice: walk() reads each token and renders it, skip()
// passes over the whole value, and both must end in the same error text or succeed. Numbers are
// rendered with a prefix for the type they were stored as, so a value of the right size but the
// wrong type still fails. The later tests call the reader directly, to check what a caller sees
// when it stops early, leaves values unread, reports its own errors or goes on after a failure.
std::string render(const JsonNumber& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number)) return fmt::format("u:{}", *u);
  if (const auto* s = std::get_if<std::int64_t>(&number)) return fmt::format("i:{}", *s);
  // The shortest text that reads back as the same double, so 100.0 shows as f:100 and the prefix
  // alone tells it from an integer.
  return fmt::format("f:{}", std::get<double>(number));
}

// Reads every token of the text and renders them one by one, or gives the error text.
std::string walk(std::string_view text, JsonReaderOptions options = {}) {
  // The reader keeps a view of the text, which must outlive it; the reader is local here and the
  // text belongs to the caller.
  JsonReader reader(text, options);
  std::string out;
  const auto emit = [&](std::string_view token) {
    if (!out.empty()) out += ' ';
    out += token;
  };
  // One entry per open container, true for an object. This explicit stack takes the place of
  // recursion and tells the closing loop whether to ask for a key or an element.
  std::vector<bool> in_object;
  for (;;) {
    // Looks at the next value without consuming it, so the matching read below still sees it
    // whole. Missing or unrecognizable input already fails here.
    const auto kind = reader.peek();
    if (!kind) return kind.error().text();
    switch (*kind) {
      case JsonKind::Null: {
        if (auto ok = reader.read_null(); !ok) return ok.error().text();
        emit("null");
        break;
      }
      case JsonKind::Bool: {
        const auto value = reader.read_bool();
        if (!value) return value.error().text();
        emit(*value ? "true" : "false");
        break;
      }
      case JsonKind::Number: {
        const auto value = reader.read_number("a number");
        // The argument is the "expected" part of a type error. It cannot show up here, because the
        // kind was checked by the peek; the remaining failures are syntax and range.
        if (!value) return value.error().text();
        emit(render(*value));
        break;
      }
      case JsonKind::String: {
        const auto value = reader.read_string();
        if (!value) return value.error().text();
        // The decoded characters go out as they are, so an escaped quote in the input appears bare
        // in the expected tokens.
        emit("\"" + std::string(*value) + "\"");
        break;
      }
      case JsonKind::Array: {
        // Consumes only the bracket. Whether an element follows is settled by has_next_element()
        // in the closing loop, which is how an empty array gets its closing token.
        if (auto ok = reader.begin_array(); !ok) return ok.error().text();
        emit("[");
        in_object.push_back(false);
        break;
      }
      case JsonKind::Object: {
        if (auto ok = reader.begin_object(); !ok) return ok.error().text();
        emit("{");
        in_object.push_back(true);
        break;
      }
    }
    // On to the next value that is due, closing what ends on the way.
    for (;;) {
      // No container is open, so the outermost value is complete. finish() then rejects anything
      // but whitespace after it, as in "1 2".
      if (in_object.empty()) {
        if (auto ok = reader.finish(); !ok) return ok.error().text();
        return out;
      }
      if (in_object.back()) {
        // Two layers: the outer result holds an error, the inner optional is empty once the
        // closing brace has been read.
        const auto key = reader.next_key();
        if (!key) return key.error().text();
        if (*key) {
          emit("\"" + std::string(**key) + "\":");
          // Leaves the inner loop only; the outer loop then reads the value that belongs to this
          // key.
          break;
        }
        emit("}");
      } else {
        const auto more = reader.has_next_element();
        if (!more) return more.error().text();
        if (*more) break;
        emit("]");
      }
      // Reached after a closing bracket or brace. The container that just ended was itself a value
      // of its parent, so the loop goes round to ask the parent: in [[1]] the number is followed
      // by two closings and then finish().
      in_object.pop_back();
    }
  }
}

// Passes over one value without handing out its tokens. finish() is still needed, since text after
// the value is not part of what skip_value() covers.
std::string skip(std::string_view text, JsonReaderOptions options = {}) {
  JsonReader reader(text, options);
  if (auto ok = reader.skip_value(); !ok) return ok.error().text();
  if (auto ok = reader.finish(); !ok) return ok.error().text();
  return "ok";
}

// The reader borrows its text, so a temporary string cannot be handed to it.
static_assert(!std::is_constructible_v<JsonReader, std::string>);

TEST(JsonReader, ReadsEveryToken) {
  // The number rows sit on the type limits. 18446744073709551615 is the largest 64-bit unsigned
  // value, and one more turns into a double; -9223372036854775808 is the smallest signed one, and
  // one less does the same. -0 is a double because an integer has no negative zero. Values too
  // small for a double become zero and keep their sign.
  const struct {
    std::string text;
    std::string tokens;
  } cases[] = {
      {"null", "null"},
      {" \t\r\ntrue \n", "true"},
      {"[false,null]", "[ false null ]"},
      {"[]", "[ ]"},
      {"{}", "{ }"},
      {R"({"a":{"b":[1,{}]},"c":"d"})", R"({ "a": { "b": [ u:1 { } ] } "c": "d" })"},
      {" { \"a\" : 1 ,\n\t\"b\" : [ ] } ", R"({ "a": u:1 "b": [ ] })"},
      {R"(["\"\\\/\b\f\n\r\t"])", "[ \"\"\\/\b\f\n\r\t\" ]"},
      {R"("\u0041\u00e9\u20AC\ud83d\ude00\uD834\uDD1E")", "\"A\u00e9\u20ac\U0001F600\U0001D11E\""},
      {R"("a\u0000b")", std::string("\"a\0b\"", 5)},
      {"\"\u00e9\u20ac\U0001F600\x7f\"", "\"\u00e9\u20ac\U0001F600\x7f\""},
      {R"({"k\u00e9y":"v","":""})", "{ \"k\u00e9y\": \"v\" \"\": \"\" }"},
      // Integers stay integers while they fit; "-0", fractions and exponents are doubles.
      {"[0,-0,0.0,-0.0,1.5,-1.5e3,1E2,1e+2,25e-2]", "[ u:0 f:-0 f:0 f:-0 f:1.5 f:-1500 f:100 f:100 f:0.25 ]"},
      {"[18446744073709551615,18446744073709551616,123456789012345678901234567890]",
       "[ u:18446744073709551615 f:1.8446744073709552e+19 f:1.2345678901234568e+29 ]"},
      {"[9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809]",
       "[ u:9223372036854775807 u:9223372036854775808 i:-9223372036854775808 f:-9.223372036854776e+18 ]"},
      {"[1e-400,-1e-400,123.4e-400,1.7976931348623157e308,4.9e-324,0e999999999999]",
       "[ f:0 f:-0 f:0 f:1.7976931348623157e+308 f:5e-324 f:0 ]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.text), c.tokens) << c.text;
    EXPECT_EQ(skip(c.text), "ok") << c.text;
  }
}

TEST(JsonReader, SyntaxErrorsNameTheirPlace) {
  const struct {
    std::string text;
    std::string error;
    bool skip_accepts = false;  // a skipped number is checked for syntax only
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
      {"[\"\u00e9\", x]", "expected value at line 1 column 8"},  // columns count bytes
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[nulx]", "expected ident at line 1 column 5"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // Bad UTF-8 is reported at the closing quote, after any other fault of the string.
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},          // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},      // a surrogate
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},          // cut short
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      {"[\"\xff", "EOF while parsing a string at line 1 column 3"},
      {"\"\xff\\x\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5", true},
      {"[-1e400]", "number out of range at line 1 column 7", true},
      {"0.001e400", "number out of range at line 1 column 9", true},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.text), c.error) << c.text;
    // Skipping checks a number's grammar but does not convert it, so 1e400 passes here and fails
    // in walk().
    EXPECT_EQ(skip(c.text), c.skip_accepts ? "ok" : c.error) << c.text;
  }
}

TEST(JsonReader, NestingLimit) {
  // n opening brackets followed by n closing ones, which is n levels of nesting.
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // 254 one-character tokens with 253 spaces between them make 507 characters, which is 127 * 4 -
  // 1.
  EXPECT_EQ(walk(arrays(127)).size(), 127 * 4 - 1);
  EXPECT_EQ(skip(arrays(127)), "ok");
  // 127 levels are the deepest allowed by default; the error falls on the bracket that would open
  // level 128.
  EXPECT_EQ(walk(arrays(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(skip(arrays(128)), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  // Each level adds the five bytes {"a": so the 128th brace is byte 127 * 5 + 1 = 636, the column
  // expected below.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(walk(objects), "recursion limit exceeded at line 1 column 636");
  // Cuts the first five bytes and the last brace, leaving 127 balanced levels, which are accepted.
  EXPECT_EQ(skip(objects.substr(5, objects.size() - 6)), "ok");

  // Deep input costs no stack, whether read, skipped or left to finish().
  const std::string deep(1'000'000, '[');
  EXPECT_EQ(walk(deep), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(skip(deep), "recursion limit exceeded at line 1 column 128");
  // Nothing was read before finish(), so it has to skip the whole value itself and meets the same
  // limit.
  EXPECT_EQ(JsonReader(deep).finish().error().text(), "recursion limit exceeded at line 1 column 128");
  // A max_depth of 0 switches the limit off rather than forbidding nesting.
  EXPECT_EQ(skip(arrays(1'000'000), {.max_depth = 0}), "ok");
  // With no limit the million open brackets are all taken, and the error is the missing end of the
  // list.
  EXPECT_EQ(skip(deep, {.max_depth = 0}), "EOF while parsing a list at line 1 column 1000000");

  // The levels a caller opened count towards the limit of a value it skips.
  const std::string nested = arrays(128);
  // The reader opens 100 levels here and leaves the rest to skip_value(). The 28th bracket that
  // the skip meets is level 128, so the count carries on from the caller's depth instead of
  // starting again at zero.
  JsonReader reader(nested);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(reader.begin_array());
    ASSERT_EQ(reader.has_next_element(), true);
  }
  EXPECT_EQ(reader.skip_value().error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, TypeErrorsPointPastTheOffendingValue) {
  // Selects which read the case asks for, so that one table can cover reads with different result
  // types.
  enum class Read { Bool, String, Number, Null, Object, Array };
  // Where a well-formed scalar has the wrong type, the column is 12 plus its length: null ends at
  // 16. The scalar has been consumed by then, which is what lets the message quote it.
  const struct {
    std::string value;
    Read read;
    std::string error;
  } cases[] = {
      {R"("x")", Read::Bool, R"(invalid type: string "x", expected a boolean at line 1 column 15)"},
      {R"("a\nb")", Read::Bool, R"(invalid type: string "a\nb", expected a boolean at line 1 column 18)"},
      {"null", Read::Bool, "invalid type: unit value, expected a boolean at line 1 column 16"},
      {"5", Read::Bool, "invalid type: integer `5`, expected a boolean at line 1 column 13"},
      {"-5", Read::Bool, "invalid type: integer `-5`, expected a boolean at line 1 column 14"},
      {"1.5", Read::Bool, "invalid type: floating point `1.5`, expected a boolean at line 1 column 15"},
      {"-0", Read::Bool, "invalid type: floating point `-0.0`, expected a boolean at line 1 column 14"},
      // An array or object is left unread: the place is just before it.
      {"[true]", Read::Bool, "invalid type: sequence, expected a boolean at line 1 column 12"},
      {"{}", Read::Bool, "invalid type: map, expected a boolean at line 1 column 12"},
      {"true", Read::String, "invalid type: boolean `true`, expected a string at line 1 column 16"},
      {R"("5")", Read::Number, R"(invalid type: string "5", expected i32 at line 1 column 15)"},
      {"false", Read::Null, "invalid type: boolean `false`, expected unit at line 1 column 17"},
      {"[]", Read::Object, "invalid type: sequence, expected a map at line 1 column 12"},
      {"{}", Read::Array, "invalid type: map, expected a sequence at line 1 column 12"},
      // A malformed value is a syntax error first.
      {"nul}", Read::Bool, "expected ident at line 1 column 16"},
      {"1e400", Read::Bool, "number out of range at line 1 column 17"},
      {"x", Read::Bool, "expected value at line 1 column 13"},
      {"", Read::Bool, "EOF while parsing a value at line 1 column 12"},
  };
  for (const auto& c : cases) {
    // The prefix is 12 bytes long, so the value starts at column 13. The object is left unclosed
    // on purpose of the check: the error must come from the read itself, not from what follows.
    const std::string text = "{\"enabled\": " + c.value;
    JsonReader reader(text);
    ASSERT_TRUE(reader.begin_object());
    ASSERT_EQ(reader.next_key(), "enabled");
    std::optional<JsonError> error;
    // Generic because the reads return different types. It copies the error out so that the checks
    // can follow the switch.
    const auto keep = [&](const auto& result) {
      if (!result) error = result.error();
    };
    switch (c.read) {
      case Read::Bool:
        keep(reader.read_bool());
        break;
      case Read::String:
        keep(reader.read_string());
        break;
      case Read::Number:
        // The name given here comes back as the "expected i32" of the message.
        keep(reader.read_number("i32"));
        break;
      case Read::Null:
        keep(reader.read_null());
        break;
      case Read::Object:
        keep(reader.begin_object());
        break;
      case Read::Array:
        keep(reader.begin_array());
        break;
    }
    // Stops before the dereference below if the read unexpectedly succeeded.
    ASSERT_TRUE(error) << c.value;
    EXPECT_EQ(error->text(), c.error) << c.value;
  }
}

// What a record reader reports itself: a missing field after the closing brace, a repeated
// key right after that key, a bad name after its string.
TEST(JsonReader, CallerErrorsPointWhereReadingStopped) {
  // Walks the keys of the first object in an array without reading any value, then reports a
  // missing field once the object has closed. The place is the closing brace: in [{"a":1}] that is
  // byte 8.
  const auto missing_after_close = [](std::string_view text) {
    JsonReader reader(text);
    if (!reader.begin_array() || !reader.has_next_element() || !reader.begin_object())
      return std::string("?");
    for (;;) {
      // The previous value was left unread, so this call skips it before looking for the next key.
      const auto key = reader.next_key();
      if (!key) return key.error().text();
      if (!*key) return reader.error_here(json_errors::missing_field("id")).text();
    }
  };
  EXPECT_EQ(missing_after_close(R"([{"a":1}])"), "missing field `id` at line 1 column 8");
  EXPECT_EQ(missing_after_close("[\n  {\"a\": [1, 2] }\n]"), "missing field `id` at line 2 column 16");

  // The place after a key is just before its colon, with whitespace in between counted. The second
  // name ends at byte 18, and the space before the colon in the other text moves the error to 19.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
           {R"({"name":"a","name" :"b"})", "duplicate field `name` at line 1 column 19"},
       }) {
    JsonReader reader(text);
    ASSERT_TRUE(reader.begin_object());
    ASSERT_EQ(reader.next_key(), "name");
    ASSERT_EQ(reader.read_string(), "a");
    ASSERT_EQ(reader.next_key(), "name");
    EXPECT_EQ(reader.error_here(json_errors::duplicate_field("name")).text(), error);
  }

  // After a string has been read the place is its closing quote, here byte 12, so the error lands
  // on the bad name and not on the key that follows.
  JsonReader variant(R"({"op":"nope", "other": 5})");
  ASSERT_TRUE(variant.begin_object());
  ASSERT_EQ(variant.next_key(), "op");
  ASSERT_EQ(variant.read_string(), "nope");
  EXPECT_EQ(variant.error_here(json_errors::unknown_variant("nope", {"a", "b"})).text(),
            "unknown variant `nope`, expected `a` or `b` at line 1 column 12");

  JsonReader ahead(R"({"op": 5})");
  ASSERT_TRUE(ahead.begin_object());
  ASSERT_EQ(ahead.next_key(), "op");
  // The peek leaves the number unread. error_at_next() then points at the value's first byte, 8,
  // while error_here() in the cases above points at the last byte taken.
  ASSERT_EQ(ahead.peek(), JsonKind::Number);
  EXPECT_EQ(ahead.error_at_next("expected value").text(), "expected value at line 1 column 8");
}

TEST(JsonReader, PositionalArrayEndsWhereTheCallerStops) {
  // The caller takes a fixed number of elements and then demands the end. A further element gives
  // trailing characters at its first byte, as at byte 6 of [1,2,3], while a comma followed by the
  // bracket is a trailing comma.
  const struct {
    std::string text;
    int elements;
    std::string result;
  } cases[] = {
      {"[1,2]", 2, "ok"},
      {"[1,2 ]", 2, "ok"},
      {"[1,2,3]", 2, "trailing characters at line 1 column 6"},
      {"[1,2 3]", 2, "trailing characters at line 1 column 6"},
      {"[1,2,]", 2, "trailing comma at line 1 column 6"},
      {"[1,2,\n]", 2, "trailing comma at line 2 column 1"},
      {"[1,2,", 2, "trailing characters at line 1 column 5"},
      {"[1,2", 2, "EOF while parsing a list at line 1 column 4"},
      {"[1]", 0, "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    ASSERT_TRUE(reader.begin_array());
    for (int i = 0; i < c.elements; ++i) {
      // Asked before each element because this call also takes the comma. The row with no elements
      // goes straight from the opening bracket to end_array().
      ASSERT_EQ(reader.has_next_element(), true);
      ASSERT_TRUE(reader.read_number("u8"));
    }
    auto end = reader.end_array();
    // Runs only when the array closed properly, so an error from end_array() is the one compared.
    if (end) end = reader.finish();
    EXPECT_EQ(end ? "ok" : end.error().text(), c.result) << c.text;
  }

  JsonReader object(R"({"a":null "b":1})");
  ASSERT_TRUE(object.begin_object());
  ASSERT_EQ(object.next_key(), "a");
  // The value of "a" was not read. end_object() skips the null first and then finds a quote at
  // byte 11 where the brace should be.
  EXPECT_EQ(object.end_object().error().text(), "trailing characters at line 1 column 11");
}

TEST(JsonReader, SkipsWhatTheCallerLeavesUnread) {
  const std::string text =
      R"({"x": [1, {"y": "\u00e9", "z": [[]]}, -2.5e3], "skip": {"q": null}, "id": "a"})";
  // Skipped explicitly, skipped by the next key, and skipped by finish().
  for (int mode = 0; mode < 3; ++mode) {
    JsonReader reader(text);
    ASSERT_TRUE(reader.begin_object());
    ASSERT_EQ(reader.next_key(), "x");
    if (mode == 0) {
      ASSERT_TRUE(reader.skip_value());
    }
    if (mode == 2) {
      ASSERT_TRUE(reader.finish());
      continue;
    }
    ASSERT_EQ(reader.next_key(), "skip");
    // The object under "skip" is left unread in both remaining modes, so this call has to pass
    // over it.
    ASSERT_EQ(reader.next_key(), "id");
    ASSERT_EQ(reader.read_string(), "a");
    ASSERT_EQ(reader.next_key(), std::nullopt);
    // The empty key above consumed the closing brace, which brings the depth back to zero before
    // finish().
    EXPECT_EQ(reader.depth(), 0u);
    EXPECT_TRUE(reader.finish());
  }

  // Unread input is still checked. The inner array is closed by a brace at byte 13, and finish()
  // reports that although the caller had not even read the first element.
  JsonReader rest("[1, {\"a\": [2}]");
  ASSERT_TRUE(rest.begin_array());
  ASSERT_EQ(rest.has_next_element(), true);
  EXPECT_EQ(rest.finish().error().text(), "expected `,` or `]` at line 1 column 13");
}

TEST(JsonReader, LongStrings) {
  std::string raw;
  std::string decoded;
  // Raw and decoded text grow side by side. Escapes join every 7th round and a three-byte
  // character every 11th, so plain stretches of differing length lie between them.
  for (int i = 0; raw.size() < 1'000'000; ++i) {
    raw += "plain text of a rule name ";
    decoded += "plain text of a rule name ";
    if (i % 7 == 0) {
      raw += "\\n\\u00e9\\\"";
      decoded += "\n\u00e9\"";
    }
    if (i % 11 == 0) {
      raw += "\u20ac";
      decoded += "\u20ac";
    }
  }
  // Kept in a named string because the reader refers to it for as long as it is used.
  const std::string text = "\"" + raw + "\"";
  JsonReader reader(text);
  EXPECT_EQ(reader.read_string(), decoded);

  // The same size with no escapes at all, so the decoded value equals the bytes between the
  // quotes.
  const std::string plain(1'000'000, 'a');
  const std::string quoted = "\"" + plain + "\"";
  JsonReader borrowed(quoted);
  EXPECT_EQ(borrowed.read_string(), plain);

  std::string bad = "\"" + plain + "\"";
  // Index 500,000 is column 500,001, since columns start at 1. The invalid byte is nevertheless
  // reported at the closing quote, column 1,000,002.
  bad[500'000] = '\xff';
  EXPECT_EQ(skip(bad), "invalid unicode code point at line 1 column 1000002");
  // Replaces the invalid byte, leaving a single fault. A control character is reported where it
  // stands, unlike bad UTF-8.
  bad[500'000] = '\x1f';
  EXPECT_EQ(skip(bad),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 500001");
}

TEST(JsonReader, FirstErrorSticks) {
  JsonReader reader("[x, 1]");
  ASSERT_TRUE(reader.begin_array());
  ASSERT_EQ(reader.has_next_element(), true);
  // The x cannot begin any value, so this is a syntax error and the requested u32 plays no part in
  // it.
  const auto first = reader.read_number("u32");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "expected value at line 1 column 2");
  // From here on the calls return the stored error instead of reading on, so a caller may check
  // late and still get the original place.
  EXPECT_EQ(reader.has_next_element().error(), first.error());
  EXPECT_EQ(reader.finish().error(), first.error());
  // The caller's own message is dropped too: the earlier failure wins over a missing field that
  // may merely follow from it.
  EXPECT_EQ(reader.error_here("missing field `id`"), first.error());
}

}  // namespace
}  // namespace corvane::base
