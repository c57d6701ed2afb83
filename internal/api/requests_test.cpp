/*
 * Checks the web-page request decoders and the /available writer. Decode failures must carry the
 * decoder's exact message, and keys match without regard to case. Only the first JSON value of a
 * body is read. PeekWriteRequestUID answers only for a whole leading device object, and reply
 * lists are written as declared. Each table loop streams the case into the failure message, so a
 * failing case names itself.
 */
#include "internal/api/requests.h"

#include <gtest/gtest.h>

namespace orvn::api {
namespace {

// Each body must fail with exactly this message; the record path in it follows the nesting, e.g.
// WriteRequest.device.uid.
TEST(RequestsTest, DecodeFailuresCarryTheDecoderMessage) {
  struct Case {
    std::string body, error;
  };
  // The syntax errors themselves are ParseFirstJsonValue's (body_reader_test).
  const Case cases[] = {
      {"", "EOF"},
      {"{", "unexpected EOF"},
      {"{\"data\":5}",
       "json: cannot unmarshal number into Go struct field WriteRequest.data of type string"},
      {"{\"device\":\"lp0\"}",
       "json: cannot unmarshal string into Go struct field WriteRequest.device of type "
       "api.Device"},
      {"{\"device\":{\"uid\":true}}",
       "json: cannot unmarshal bool into Go struct field WriteRequest.device.uid of type string"},
      {"[]", "json: cannot unmarshal array into Go value of type api.WriteRequest"},
      {"\"^XA^XZ\"", "json: cannot unmarshal string into Go value of type api.WriteRequest"},
  };
  for (const auto& c : cases) {
    Expected<WriteRequest> got = DecodeWriteRequest(c.body);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().message(), c.error) << c.body;
  }

  // ReadRequest names itself in the path, so the same fault reads ReadRequest.device.uid.
  Expected<ReadRequest> read = DecodeReadRequest("{\"device\":{\"uid\":7}}");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(),
            "json: cannot unmarshal number into Go struct field ReadRequest.device.uid of type "
            "string");
  EXPECT_EQ(DecodeReadRequest("").error().message(), "EOF");
}

// Keys in any letter case fill the lower-case fields, unknown keys are skipped, and the second
// object and the text after it are never read.
TEST(RequestsTest, KeysMatchWithoutCaseAndOnlyTheFirstValueIsRead) {
  Expected<WriteRequest> req = DecodeWriteRequest(
      "{\"Device\":{\"UID\":\"ZBR1\",\"Name\":\"Front\",\"VERSION\":3,\"extra\":{}},"
      "\"DATA\":\"^XA^XZ\",\"unknown\":[1,2]} {\"data\":\"second\"} not even JSON");
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->device.uid, "ZBR1");
  EXPECT_EQ(req->device.name, "Front");
  EXPECT_EQ(req->device.version, 3);
  EXPECT_EQ(req->data, "^XA^XZ");

  // Missing keys, null values and a null body leave the fields empty.
  for (const char* body : {"{}", "null", "{\"device\":null,\"data\":null}"}) {
    Expected<WriteRequest> empty = DecodeWriteRequest(body);
    ASSERT_TRUE(empty.ok()) << body;
    EXPECT_EQ(empty->device.uid, "") << body;
    EXPECT_EQ(empty->data, "") << body;
  }

  // The stray ]] after the object is never read.
  Expected<ReadRequest> read = DecodeReadRequest("{\"device\":{\"uid\":\"net:h:9100\"}}]]");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->device.uid, "net:h:9100");
}

// A UID comes back only when the body opens with a whole device object, and an empty UID still
// counts as an answer. nullopt means not yet, or not this shape, and leaves the answer to the full
// decode.
TEST(RequestsTest, PeekReadsTheDeviceAsTheDecoderDoesWhenItOpensTheBodyWhole) {
  struct Case {
    std::string head;
    std::optional<std::string> uid;
  };
  const Case cases[] = {
      {R"({"device":{"uid":"net:127.0.0.1:9100"},"data":"^XA)", "net:127.0.0.1:9100"},
      // As a page sends back what /available listed, spaced out.
      {" {\n \"device\" : {\"name\": \"Front\", \"version\": 2, \"connection\": null,\r\n"
       "\t\"uid\": \"ZBR1\", \"deviceType\": \"printer\", \"x\": true} , \"data\": \"",
       "ZBR1"},
      {R"({"device":{"uid":""},"data":")", ""},
      // The device not yet whole: maybe later.
      {R"({"device":{"uid":"ZBR1")", std::nullopt},
      {R"({"device":{"uid":"ZB)", std::nullopt},
      {"", std::nullopt},
      // Keys in any letter case, escapes and nested values, as decoded.
      {R"({"Device":{"UID":"ZB\u0052"},"data":")", "ZBR"},
      {R"({"device":{"name":"a\"b","extra":{"x":[1]},"uid":"ZBR1"},"data":")", "ZBR1"},
      // Anything else is left to the decoder.
      {R"({"data":"^XA^XZ","device":{"uid":"ZBR1"}})", std::nullopt},
      {R"({"device":{"uid":1},"data":")", std::nullopt},
      {R"({"device":{},"data":")", std::nullopt},
      {R"({"device":"ZBR1","data":")", std::nullopt},
      {R"(["device",{"uid":"ZBR1"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeekWriteRequestUID(c.head), c.uid) << c.head;
  }
}

TEST(RequestsTest, AvailableResponseListsAreWrittenAsDeclared) {
  JsonWriter empty;
  WriteAvailableResponse(empty, {});
  EXPECT_EQ(empty.str(), "{\"printer\":[]}");

  Device d;
  d.deviceType = "printer";
  d.uid = "ZBR1";
  d.name = "A<B";
  d.connection = "usb";
  JsonWriter one;
  // Both lists get the same single device.
  WriteAvailableResponse(one, {{d}, {d}});
  const std::string dev =
      "{\"deviceType\":\"printer\",\"uid\":\"ZBR1\",\"name\":\"A\\u003cB\",\"connection\":\"usb\"}";
  EXPECT_EQ(one.str(), "{\"printer\":[" + dev + "],\"deviceList\":[" + dev + "]}");
}

}  // namespace
}  // namespace orvn::api
