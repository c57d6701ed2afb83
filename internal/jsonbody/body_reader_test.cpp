/*
 * Tests of the body reader's error wording, of its first-value rule and of surrogate escapes.
 * Error rows expect exactly the streaming decoder's messages: end of input, bad starts, literals,
 * numbers, strings, object punctuation and a byte-order mark. Value rows show that nothing after
 * the first value is looked at and that bytes that are not UTF-8 become U+FFFD. The surrogate test
 * runs each row through both ParseFirstJsonValue and ParseJson, so the two readers must agree.
 */
#include "internal/jsonbody/body_reader.h"

#include <gtest/gtest.h>

namespace orvn {
namespace {

TEST(ParseFirstJsonValueTest, ErrorsAreWordedAsTheStreamingDecoderWordsThem) {
  struct Case {
    std::string body, error;
  };
  // "tru" is cut short rather than wrong, so it reports unexpected EOF, whereas "[nulx]" meets a
  // wrong letter inside null and names the one expected at that position.
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n\t ", "EOF"},
      {"{", "unexpected EOF"},
      {"{\"data\":\"^XA", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"origin=x", "invalid character 'o' looking for beginning of value"},
      {"[nulx]", "invalid character 'x' in literal null (expecting 'l')"},
      {"{\"data\":-x}", "invalid character 'x' in numeric literal"},
      {"{\"data\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {"{\"data\" \"a\"}", "invalid character '\"' after object key"},
      {"{\"data\":\"a\",}", "invalid character '}' looking for beginning of object key string"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Expected<Json> got = ParseFirstJsonValue(c.body);
    // ASSERT ends the test at the first body that parses, before its error is read.
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().message(), c.error) << c.body;
  }
}

TEST(ParseFirstJsonValueTest, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string body;
    Json want;
  };
  // "\n[1]]" stops at the first "]" and never sees the second; "123abc" ends the number at "a".
  const Case cases[] = {
      {"{\"a\":1} {\"b\":2} not even JSON", Json{{"a", 1}}},
      {"\n[1]]", Json::array({1})},
      {" null x", Json()},
      {"123abc", Json(123)},
      // Bytes that are not UTF-8 read as U+FFFD.
      {"\"^FD\xFF\xC3\xA9^FS\"", Json("^FD\xEF\xBF\xBD\xC3\xA9^FS")},
  };
  for (const auto& c : cases) {
    Expected<Json> got = ParseFirstJsonValue(c.body);
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

// JSON.stringify writes a lone surrogate as its escape; it reads as U+FFFD,
// a pair as its character, and escapes that are really bad stay errors.
TEST(JsonReaderTest, LoneSurrogateEscapesReadAsReplacementCharacter) {
  // The three UTF-8 bytes of U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"("\ud800")", fffd},
      {R"("a\uDC00b")", "a" + fffd + "b"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\\ud800")", "\\ud800"},
      {R"("\"\ud800")", "\"" + fffd},
  };
  for (const Case& c : cases) {
    // false reads with ParseJson, true with ParseFirstJsonValue, so both readers are held to the
    // same result for every row.
    for (bool first : {false, true}) {
      Expected<Json> got = first ? ParseFirstJsonValue(c.text) : ParseJson(c.text);
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, Json(c.want)) << c.text;
    }
  }
  // Surrogates in keys and values alike read as U+FFFD, and the text after the object is never
  // looked at.
  Expected<Json> object = ParseFirstJsonValue(R"({"\udfff":"^FD\ud800^FS"} trailing)");
  ASSERT_TRUE(object.ok()) << object.error().message();
  EXPECT_EQ(*object, Json({{fffd, "^FD" + fffd + "^FS"}}));

  const Case bad[] = {
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12x4")", "invalid character 'x' in string escape code"},
      {R"("\ud800\u12x4")", "invalid character 'x' in string escape code"},
      {R"("\u12")", "invalid character '\"' in string escape code"},
  };
  for (const Case& c : bad) {
    Expected<Json> got = ParseFirstJsonValue(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace orvn
