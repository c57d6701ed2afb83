/*
 * Table-driven checks of parse_demo_list over both forms and the failing cases, then demo_zpl_url
 * and fetch_zpl's empty-id path. A case with `error` null must succeed with exactly `ids` in
 * order. A case with an empty error string must only fail, and any other error string must equal
 * Short().
 */
#include "ui/src/demos.h"

#include <gtest/gtest.h>

namespace orvn::ui {
namespace {

TEST(DemoList, ReadsTheRecordsInEitherForm) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> ids;  // empty with `error` set: the read fails
    const char* error;
  };
  const Case cases[] = {
      {"objects in order", R"({"demos":[{"id":"b","title":"B","description":"d","labelSize":"4 × 6\""},
                                         {"id":"a","title":"A","description":"d","labelSize":"2"}]})",
       {"b", "a"}, nullptr},
      {"extra keys ignored", R"({"count":1,"demos":[{"x":[1,{}],"id":"a","title":"A","description":"d","labelSize":"2"}]})",
       {"a"}, nullptr},
      {"empty list", R"({"demos":[]} )", {}, nullptr},
      {"array forms", R"([[["a","A","d","2"]]])", {"a"}, nullptr},
      {"array form of a demo in an object", R"({"demos":[["a","A","d","2"]]})", {"a"}, nullptr},
      {"missing labelSize fails the whole list",
       R"({"demos":[{"id":"a","title":"A","description":"d","labelSize":"2"},{"id":"b","title":"B","description":"d"}]})",
       {}, "missing field `labelSize`"},
      {"missing demos", R"({"count":0})", {}, "missing field `demos`"},
      {"short array", R"([[["a","A","d"]]])", {}, "invalid length 3, expected struct Demo with 4 elements"},
      {"number for a text", R"({"demos":[{"id":1,"title":"A","description":"d","labelSize":"2"}]})",
       {}, "invalid type: number, expected a string"},
      {"text for the record", R"("demos")", {}, "invalid type: string, expected struct DemoListResponse"},
      {"trailing data", R"({"demos":[]} x)", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_demo_list(c.body);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      if (*c.error != '\0') {
        EXPECT_EQ(got.error().Short(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Short();
    std::vector<std::string> ids;
    for (const auto& d : *got) ids.push_back(d.id);
    EXPECT_EQ(ids, c.ids);
  }
  // The table compares ids only, so the "labelSize" to label_size mapping is checked on its own.
  auto one = parse_demo_list(cases[0].body);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)[0].label_size, "4 × 6\"");
}

TEST(DemoZpl, AddressAndEmptyId) {
  EXPECT_EQ(demo_zpl_url("fnsku", 300), "http://127.0.0.1:9100/__demos/fnsku?dpi=300");
  EXPECT_EQ(demo_zpl_url("a b", 1200), "http://127.0.0.1:9100/__demos/a b?dpi=1200");
  // An empty id fails before any request, so no server is needed.
  auto empty = fetch_zpl("", 203);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Long(), "demo id is empty");
}

}  // namespace
}  // namespace orvn::ui
