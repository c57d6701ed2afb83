/*
 * Reads and fetches the same demo catalogue, using the shared Json reader and http_get against the
 * fixed kAgentHttpBase. Errors are built as ErrorChain values. Type faults name only the JSON
 * kind, through JsonKindName, with no place in the text. fetch_all puts the Short() text of a
 * parse failure under "Failed to read JSON: ", in a "decode demo list" context.
 */
#include "ui/src/demos.h"

#include <fmt/format.h>

#include "internal/common/json_reader.h"
#include "ui/src/http_client.h"

namespace orvn::ui {
namespace {

using orvn::Json;

// Only a JSON string is accepted; a number gives "invalid type: number, expected a string".
Result<std::string> ReadText(const Json& v) {
  if (!v.is_string()) return ErrorChain(fmt::format("invalid type: {}, expected a string", JsonKindName(v)));
  return v.get<std::string>();
}

// Fields are gathered in kKeys order: by position from an array of at least four elements, or by
// key from an object. Extra elements or keys are ignored, and the first fault is returned.
Result<Demo> ReadDemo(const Json& v) {
  static constexpr const char* kKeys[] = {"id", "title", "description", "labelSize"};
  std::string fields[4];
  if (v.is_array()) {
    if (v.size() < 4) {
      return ErrorChain(fmt::format("invalid length {}, expected struct Demo with 4 elements", v.size()));
    }
    for (size_t i = 0; i < 4; ++i) {
      auto text = ReadText(v[i]);
      if (!text) return text.error();
      fields[i] = std::move(*text);
    }
  } else if (v.is_object()) {
    for (size_t i = 0; i < 4; ++i) {
      auto it = v.find(kKeys[i]);
      if (it == v.end()) return ErrorChain(fmt::format("missing field `{}`", kKeys[i]));
      auto text = ReadText(*it);
      if (!text) return text.error();
      fields[i] = std::move(*text);
    }
  } else {
    return ErrorChain(fmt::format("invalid type: {}, expected struct Demo", JsonKindName(v)));
  }
  return Demo{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
              std::move(fields[3])};
}

}  // namespace

Result<std::vector<Demo>> parse_demo_list(std::string_view body) {
  auto doc = ParseJson(body);
  // A syntax error keeps only the parser's message.
  if (!doc) return ErrorChain(doc.error().message());
  const Json* list = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("demos");
    if (it == doc->end()) return ErrorChain("missing field `demos`");
    list = &*it;
  } else if (doc->is_array()) {
    if (doc->empty()) {
      return ErrorChain("invalid length 0, expected struct DemoListResponse with 1 element");
    }
    // The array form's first element is taken as the list.
    list = &(*doc)[0];
  } else {
    return ErrorChain(
        fmt::format("invalid type: {}, expected struct DemoListResponse", JsonKindName(*doc)));
  }
  // Reached by both forms; `{"demos":{}}` fails here with "invalid type" naming an object.
  if (!list->is_array()) {
    return ErrorChain(fmt::format("invalid type: {}, expected a sequence", JsonKindName(*list)));
  }
  std::vector<Demo> demos;
  for (const Json& v : *list) {
    auto demo = ReadDemo(v);
    // One bad record fails the whole list.
    if (!demo) return demo.error();
    demos.push_back(std::move(*demo));
  }
  return demos;
}

Result<std::vector<Demo>> fetch_all() {
  std::string url = fmt::format("{}/__demos", kAgentHttpBase);
  auto body = http_get(url);
  if (!body) return body.error().Wrap("GET " + url);
  auto demos = parse_demo_list(*body);
  if (!demos) {
    return ErrorChain("Failed to read JSON: " + demos.error().Short()).Wrap("decode demo list");
  }
  return demos;
}

// The id is inserted unescaped.
std::string demo_zpl_url(std::string_view id, unsigned dpi) {
  return fmt::format("{}/__demos/{}?dpi={}", kAgentHttpBase, id, dpi);
}

Result<std::string> fetch_zpl(std::string_view id, unsigned dpi) {
  // No request is made for an empty id.
  if (id.empty()) return ErrorChain("demo id is empty");
  std::string url = demo_zpl_url(id, dpi);
  auto body = http_get(url);
  if (!body) return body.error().Wrap("GET " + url);
  return body;
}

}  // namespace orvn::ui
