#include "internal/jsonbody/json_fast.h"

#include <gtest/gtest.h>

#include "internal/jsonbody/body_reader.h"

#include <string>
#include <utility>
#include <vector>

#include "tests/support/json_same.h"

namespace orvn {
namespace {

// Texts the quick reader must take, each giving nlohmann-json's value.
TEST(JsonFastTest, BuildsTheValueNlohmannBuilds) {
  const std::string cases[] = {
      R"({"device":{"uid":"net:127.0.0.1:9100","version":2},"data":"^XA^FDHi^FS^XZ"})",
      R"(  {"data":"^XA\n^FD\"quoted\" \\ \/ \b\f\r\t^FS\n^XZ"} trailing words)",
      R"({"a":1,"b":2,"a":3,"A":4})",   // a repeated key: first place, last value
      R"({"n":[0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,
          -9223372036854775809,1.5,-2.5e-3,1E-400,123456789012345678901234567890,
          1e2,0.0,3E+2]})",
      R"(["\u0041\u00e9\u20ac\ud83d\ude00\u0000", "\uDBFF\uDFFF"])",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
      "\"bad \xFF \xC3 \xE2\x82 \xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF end\"",
      "[[[[[]]],{}],{\"x\":{\"y\":[true,false,null]}}]",
      "123abc",
      "0123",
      "true false",
      "nullx",
      "\"\"",
      "[ 1 , 2 ]\n",
      " \t\r\n{ \"k\" : \"v\" }",
  };
  for (const std::string& text : cases) {
    std::optional<Json> fast = ReadFirstJsonValueFast(text);
    ASSERT_TRUE(fast.has_value()) << text;
    std::optional<Json> full = ReadFirstJsonValueFull(text);
    ASSERT_TRUE(full.has_value()) << text;
    EXPECT_TRUE(SameJson(*fast, *full)) << text << "\nfast: " << fast->dump()
                                        << "\nfull: " << full->dump();
  }
}

// Everything that is not a well-formed first value is left to nlohmann-json.
TEST(JsonFastTest, DeclinesWhatIsNotWellFormed) {
  const std::string cases[] = {
      "", "   ", "{", "[", "[1,", "[1,]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{a:1}",
      "\"open", "\"a\\", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\ud800\"",
      "\"\\ud800\\u0041\"", "\"\\udc00\"", std::string("\"a\0b\"", 5), "\"tab\there\"",
      "-", "-a", "1.", "1.e5", ".5", "1e", "1e+", "+1", "tru", "nul", "fals", "/* c */ 1",
      "\xEF\xBB\xBF{}", "\xFF", "[1 2]", "{\"a\":1 \"b\":2}", "[1}", "{\"a\":1]", "'a'",
      "1e999", "-1e999",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(ReadFirstJsonValueFast(text).has_value()) << text;
  }
}

// Texts around the length up to which the reader looks for a text's end
// before it decodes, with escapes, multi-byte characters and bytes that are
// not UTF-8 (which make the decoded text longer than its JSON form).
TEST(JsonFastTest, LongTextsOfEveryKind) {
  const std::string pieces[] = {"A", "\\n", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9", "\xFF",
                                "\xE2\x82"};
  for (size_t size : {size_t{1048560}, size_t{1048575}, size_t{1048576}, size_t{1048577},
                      size_t{1500000}}) {
    for (const std::string& piece : pieces) {
      std::string text;
      while (text.size() < size) text += (text.size() % 7 == 0 ? piece : "x");
      for (const std::string& body : {"{\"data\":\"" + text + "\"}", "[\"" + text + "\",1]"}) {
        std::optional<Json> fast = ReadFirstJsonValueFast(body);
        std::optional<Json> full = ReadFirstJsonValueFull(body);
        ASSERT_TRUE(fast && full) << size << " " << piece;
        EXPECT_TRUE(SameJson(*fast, *full)) << size << " " << piece;
      }
      // Unterminated, or broken near its end.
      EXPECT_FALSE(ReadFirstJsonValueFast("\"" + text).has_value());
      EXPECT_FALSE(ReadFirstJsonValueFast("\"" + text + "\\").has_value());
      EXPECT_FALSE(ReadFirstJsonValueFast("\"" + text + "\\u12\"").has_value());
    }
  }
}

TEST(JsonFastTest, ReadsALargeJobWithEscapes) {
  std::string zpl;
  for (int i = 0; i < 20000; ++i) zpl += "^XA^FO10,10^FD\"label\" " + std::to_string(i) + "^FS\n^XZ\n";
  std::string body = R"({"device":{"uid":"x"},"data":)" + Json(zpl).dump() + "}";
  std::optional<Json> v = ReadFirstJsonValueFast(body);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["data"].get_ref<const std::string&>(), zpl);
}

// A long text decoded inside the body reads as the copying reader reads
// the body, values and error texts alike, also where the decoding stops
// half-way (a byte that is not UTF-8, a lone surrogate, a fault) or the
// value fails after the text.
TEST(JsonFastTest, InPlaceReadsAsTheCopyingReader) {
  std::string text;
  for (int i = 0; text.size() < (size_t{1} << 20) + 4096; ++i) {
    text += "^FO10,10^FD\\\"q\\\" \\u00e9\\ud83d\\ude00 \xC3\xA9 \\t" + std::to_string(i) + "^FS\\n";
  }
  const std::string breaks[] = {"", "\xFF", "\\ud800", "\\x", std::string(1, '\x01'), "\\u12"};
  std::vector<std::string> bodies;
  for (const std::string& b : breaks) {
    const std::string t = text + b + "end";
    bodies.push_back("{\"data\":\"" + t + "\"}");
    bodies.push_back(" {\"device\":{\"uid\":\"u\"},\"data\":\"" + t + "\",\"after\":[1,2]} more");
  }
  const std::string t = "\"" + text + "\"";
  for (const std::string& tail : std::vector<std::string>{"}", ",}", " x}", ",", "", ",\"n\":1e999}", ",\"data\":\"short\"}",
                                  ",\"Data\":\"other\"}", ",\"b\":" + t + "}"}) {
    bodies.push_back("{\"data\":" + t + tail);
  }
  bodies.push_back("{\"data\":\"short\",\"data\":" + t + "}");
  bodies.push_back("{\"x\":{\"data\":" + t + "}}");
  bodies.push_back("[" + t + "]");

  for (const std::string& body : bodies) {
    const std::string what = body.substr(0, 40) + "..." + body.substr(body.size() - 40);
    Expected<Json> copying = ParseFirstJsonValue(body);
    std::string own = body;
    Expected<Json> in_place = ParseFirstJsonValueInPlace(own);
    ASSERT_EQ(static_cast<bool>(copying), static_cast<bool>(in_place)) << what;
    if (copying) {
      EXPECT_TRUE(SameJson(*copying, *in_place)) << what;
    } else {
      EXPECT_EQ(copying.error().message(), in_place.error().message()) << what;
    }
  }

  // The text takes the body's memory.
  std::string body = "{\"data\":" + t + "}";
  const char* memory = body.data();
  Expected<Json> v = ParseFirstJsonValueInPlace(body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["data"].get_ref<const std::string&>().data(), memory);
  EXPECT_TRUE(SameJson(*v, *ParseFirstJsonValue("{\"data\":" + t + "}")));
}

// What the copying reader makes of `body`: the value or the error text.
std::string CopyingRead(const std::string& body) {
  Expected<Json> v = ParseFirstJsonValue(body);
  return v ? v->dump() : "error: " + v.error().message();
}

// What the in-place reader makes of `own`, and whether the value's "data"
// text took the memory `own` had.
std::pair<std::string, bool> InPlaceRead(std::string& own, JsonBodyStream* stream = nullptr) {
  const char* memory = own.data();
  Expected<Json> v = ParseFirstJsonValueInPlace(own, stream);
  if (!v) return {"error: " + v.error().message(), false};
  const Json* data = v->is_object() && v->contains("data") ? &(*v)["data"] : nullptr;
  return {v->dump(), data != nullptr && data->is_string() &&
                         data->get_ref<const std::string&>().data() == memory};
}

// Bodies with a long text whose end holds every kind of escape and
// character, and faults of every kind, followed by more members.
std::vector<std::string> StreamBodies(size_t* units_at) {
  const std::string filler(150000, 'x');
  const std::string units =
      "y\\ny\\u00e9y\\ud83d\\ude00y\\\"y\\\\y\\/y\\ty\xC3\xA9y\xE2\x82\xACy\xF0\x9F\x98\x80y";
  const std::string head = R"( {"device":{"uid":"u"},"data":")";
  *units_at = head.size() + filler.size();
  std::vector<std::string> bodies;
  for (const std::string& fault : {std::string(), std::string("\xFF"), std::string("\\ud800"),
                                   std::string("\\x"), std::string("\x01"), std::string("\\u12")}) {
    bodies.push_back(head + filler + units + fault + units + R"(","after":[1,{"k":"v"}]} more)");
  }
  bodies.push_back(head + filler + units + R"(")");   // ends after the text
  bodies.push_back("[" + head.substr(1) + filler + units + "\"}]");   // not the outermost object
  return bodies;
}

// A body read while it arrives reads as the whole body does, wherever the
// parts end: inside an escape or a character, at a fault, at the text's
// closing quote or in what follows it.
TEST(JsonBodyStreamTest, ReadsAsTheWholeBodyWhereverThePartsEnd) {
  size_t units_at = 0;
  for (const std::string& body : StreamBodies(&units_at)) {
    // Read whole, in place: the same value, and the text in the same
    // memory (which a reading that had to start over would not keep).
    std::string whole = body;
    const auto want = InPlaceRead(whole);
    ASSERT_EQ(want.first, CopyingRead(body));
    for (size_t k = units_at - 13; k <= body.size(); ++k) {
      std::string own;
      own.reserve(body.size());
      own.assign(body, 0, k);
      JsonBodyStream stream;
      stream.Arrived(own, body.size());
      stream.Finish();   // waits until the first part is read
      // It reads where the whole body is read in place.
      ASSERT_EQ(stream.Begun(), body[0] != '[' && k < body.size()) << "part of " << k << " bytes";
      own.append(body, k);
      ASSERT_EQ(InPlaceRead(own, &stream), want) << "part of " << k << " bytes";
    }
  }
}

// Parts handed over as a listener does, the reading running alongside;
// and a body read from a copy of the string the stream was fed.
TEST(JsonBodyStreamTest, ReadsPartsAsTheyComeAndFromACopy) {
  size_t units_at = 0;
  std::vector<std::string> bodies = StreamBodies(&units_at);
  std::string job;
  for (int i = 0; job.size() < (size_t{3} << 20); ++i) {
    job += "^FO10,10^FD\\\"q\\\" \\u00e9 \xC3\xA9 " + std::to_string(i) + "^FS\\n";
  }
  bodies.push_back(R"({"device":{"uid":"u"},"data":")" + job + R"("})");
  bodies.push_back(R"({"device":{"uid":"u"},"data":"short","more":")" + job + R"("})");
  bodies.push_back("{\"n\":[" + std::string(200000, '1') + "]}");   // no long text
  for (const std::string& body : bodies) {
    std::string whole = body;
    const auto want = InPlaceRead(whole);
    ASSERT_EQ(want.first, CopyingRead(body));
    for (size_t part : {size_t{997}, size_t{65537}}) {
      std::string own;
      own.reserve(body.size());
      JsonBodyStream stream;
      for (size_t at = 0; at < body.size(); at += part) {
        own.append(body, at, part);
        stream.Arrived(own, body.size());
      }
      stream.Finish();
      std::string copy = own;
      EXPECT_EQ(InPlaceRead(copy, &stream), want) << body.substr(0, 60) << " in parts of " << part;
    }
  }
}

// A stream dropped while its body still arrives stops its reading.
TEST(JsonBodyStreamTest, EndsWhileTheBodyArrives) {
  const std::string body = R"({"data":")" + std::string(4 << 20, 'x') + R"("})";
  std::string own;
  own.reserve(body.size());
  {
    JsonBodyStream stream;
    for (size_t at = 0; at < body.size() / 2; at += 65536) {
      own.append(body, at, 65536);
      stream.Arrived(own, body.size());
    }
  }
  // Nothing waits for the rest: the string is the caller's again.
  own.clear();
  own.shrink_to_fit();
}

}  // namespace
}  // namespace orvn
