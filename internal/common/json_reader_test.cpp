/*
 * Checks the reading rules of json_reader.h against fixed texts: ParseJson's error wording for
 * truncated, malformed and trailing input, the replacement of bytes that are not UTF-8 inside
 * texts, and the member readers' lookup, which ignores letter case and lets the last match win,
 * along with their type and range errors. Each error is compared with its exact message text, so
 * any change of wording fails here.
 */
#include "internal/common/json_reader.h"

#include <gtest/gtest.h>

namespace orvn {
namespace {

TEST(JsonReaderTest, ParseErrors) {
  struct Case {
    std::string text, error;
  };
  // Empty and white-space-only input count as truncated input, just as an unclosed array does. A
  // second value after a complete one is refused with its own wording.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"\n", "unexpected end of JSON input"},
      {"[{\"a\":1}", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    Expected<Json> got = ParseJson(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
  // White space around a single value is allowed. Two values in a row are refused, even when both
  // are complete.
  EXPECT_TRUE(ParseJson(" null ").ok());
  EXPECT_FALSE(ParseJson("[] []").ok());
}

// A stored file reads as a request body does: a byte that is not UTF-8
// inside a text reads as U+FFFD; outside one it is the error it was.
TEST(JsonReaderTest, BytesThatAreNotUtf8InTextsReadAsReplacementCharacter) {
  // The bad bytes sit in a key and right after an escaped quote in a value. Both are replaced, and
  // the bytes around them are kept as they are.
  Expected<Json> got = ParseJson("[{\"name\":\"Lab \xFF\xC3\xA9\"},{\"k\xC3\":\"\\\"\x80\"}]");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, Json::parse("[{\"name\":\"Lab \xEF\xBF\xBD\xC3\xA9\"},"
                              "{\"k\xEF\xBF\xBD\":\"\\\"\xEF\xBF\xBD\"}]"));
  // The same kind of byte between array elements is still a syntax error.
  Expected<Json> outside = ParseJson("[1,\xFF\"\xFF\"]");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "invalid character '\xC3\xBF' looking for beginning of value");
}

TEST(JsonReaderTest, MembersMatchWithoutCaseAndLastWins) {
  Expected<Json> j = ParseJson(R"({"Name":"first","NAME":"second","port":"x","Other":1})");
  ASSERT_TRUE(j.ok());
  std::string name;
  // "Name" and "NAME" both match "name", and the later one gives "second".
  EXPECT_FALSE(ReadStringMember(*j, "name", "Rec", name));
  EXPECT_EQ(name, "second");

  std::string missing = "kept";
  EXPECT_FALSE(ReadStringMember(*j, "absent", "Rec", missing));
  EXPECT_EQ(missing, "kept");

  int64_t port = 0;
  // A string where an int is wanted is an error; no conversion is tried.
  Err err = ReadIntMember(*j, "port", "Rec", port);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "json: cannot unmarshal string into Go struct field Rec.port of type int");

  Expected<Json> f = ParseJson(R"({"port":9100.5,"n":null})");
  // A fraction is refused for an int, and the message repeats the number as it was written. A null
  // afterwards reads as no value and gives no error.
  err = ReadIntMember(*f, "port", "Rec", port);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "json: cannot unmarshal number 9100.5 into Go struct field Rec.port of type int");
  EXPECT_FALSE(ReadIntMember(*f, "n", "Rec", port));

  // One past the largest int64 is refused, not wrapped around.
  Expected<Json> big = ParseJson(R"({"x":9223372036854775808})");
  err = ReadIntMember(*big, "x", "Rec", port, "int64");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "json: cannot unmarshal number 9223372036854775808 into Go struct "
                            "field Rec.x of type int64");

  // Unsigned members within their type's range; the rest are type errors.
  Expected<Json> q = ParseJson(R"({"speed":255,"darkness":256,"neg":-1,"half":4.5})");
  uint64_t u = 7;
  // The key matches without regard to case, and 255 is accepted because it equals `max`.
  EXPECT_FALSE(ReadUintMember(*q, "SPEED", "qualityBody", u, 255, "uint8"));
  EXPECT_EQ(u, 255u);
  // Numbers over the maximum, negative numbers and fractions all get one error form, and each
  // error quotes its own number text.
  for (auto [key, text] : {std::pair{"darkness", "256"}, {"neg", "-1"}, {"half", "4.5"}}) {
    err = ReadUintMember(*q, key, "qualityBody", u, 255, "uint8");
    ASSERT_TRUE(err) << key;
    EXPECT_EQ(err->message(), std::string("json: cannot unmarshal number ") + text +
                                  " into Go struct field qualityBody." + key + " of type uint8");
  }
}

}  // namespace
}  // namespace orvn
