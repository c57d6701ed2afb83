/*
 * Tests the writer's exact output. It covers every escape AppendJsonString makes with the HTML
 * escapes on and off, and checks that escapes are found at every position of a text long enough to
 * be scanned sixteen bytes at a time. It also covers JsonWriter's compact and indented layouts
 * with nested, empty and null members.
 */
#include "internal/common/json_writer.h"

#include <gtest/gtest.h>

namespace orvn {
namespace {

TEST(JsonStringTest, EscapesAsTheAgentWritesThem) {
  struct Case {
    std::string in, html, plain;
  };
  // The two expected columns differ only for "<", ">" and "&". The byte 0x7F is a control
  // character but is written as it is. Inputs holding a zero byte are built with an explicit
  // length so that the byte is kept.
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")",
       R"("<a href='x'>&</a>")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\"", "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")", R"("nul\u0000x")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x96\xa8", "\"caf\xc3\xa9 \xf0\x9f\x96\xa8\"",
       "\"caf\xc3\xa9 \xf0\x9f\x96\xa8\""},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                     // overlong
  };
  for (const auto& c : cases) {
    std::string html, plain;
    AppendJsonString(html, c.in, true);
    AppendJsonString(plain, c.in, false);
    EXPECT_EQ(html, c.html);
    EXPECT_EQ(plain, c.plain);
  }
}

// Every byte that needs escaping is found wherever it stands in a long
// text (the text is looked at sixteen bytes at a time).
TEST(JsonStringTest, EscapesAtEveryPlaceInALongText) {
  struct Case {
    std::string in, html, plain;
  };
  const Case cases[] = {
      {"\"", R"(\")", R"(\")"},   {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},   {"\x01", R"(\u0001)", R"(\u0001)"},
      {"<", R"(\u003c)", "<"},     {"&", R"(\u0026)", "&"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"}, {"\xff", R"(\ufffd)", R"(\ufffd)"},
  };
  for (const auto& c : cases) {
    // With forty filler bytes and a one-byte piece, the text is 41 bytes long. The piece therefore
    // lands in the first block of sixteen, in the second block and in the tail checked byte by
    // byte. At offset 15 the two-byte piece straddles a block border.
    for (size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      std::string html, plain;
      AppendJsonString(html, before + c.in + after, true);
      AppendJsonString(plain, before + c.in + after, false);
      EXPECT_EQ(html, "\"" + before + c.html + after + "\"") << at;
      EXPECT_EQ(plain, "\"" + before + c.plain + after + "\"") << at;
    }
  }
}

TEST(JsonWriterTest, CompactKeepsKeyOrder) {
  JsonWriter w;
  // Keys come out in the order they were written ("z" before "a"), with no spaces, and empty
  // containers come out as "{}" and "[]".
  w.BeginObject().Field("z", "1").Field("a", int64_t{-2}).Key("list").BeginArray();
  w.Int(1).Bool(false).Null().BeginObject().EndObject().BeginArray().EndArray();
  w.EndArray().EndObject();
  EXPECT_EQ(w.str(), R"({"z":"1","a":-2,"list":[1,false,null,{},[]]})");
}

TEST(JsonWriterTest, IndentedFormMatchesStoredFiles) {
  // Indenting leaves HTML escaping on, so "<1>" still comes out escaped.
  JsonWriter w(JsonOptions{.indent = true});
  w.BeginArray();
  w.BeginObject().Field("name", "Lab <1>").Field("host", "10.0.0.5").Field("port", 9100).EndObject();
  w.BeginObject().Key("empty").BeginArray().EndArray().Key("none").Null().EndObject();
  w.EndArray();
  EXPECT_EQ(w.str(),
            "[\n"
            "  {\n"
            "    \"name\": \"Lab \\u003c1\\u003e\",\n"
            "    \"host\": \"10.0.0.5\",\n"
            "    \"port\": 9100\n"
            "  },\n"
            "  {\n"
            "    \"empty\": [],\n"
            "    \"none\": null\n"
            "  }\n"
            "]");
  JsonWriter empty(JsonOptions{.indent = true});
  // An empty top-level array gets no line break, even when indenting.
  empty.BeginArray().EndArray();
  EXPECT_EQ(empty.str(), "[]");
}

}  // namespace
}  // namespace orvn
