/*
 * Decodes the agent's demo catalogue and fetches it, or one demo's ZPL, over HTTP. DecodeDemoList
 * parses the body with JsonReply, passing IsField to say which keys at which path belong to the
 * records. It then walks the object or array form of the response down to the Demo records. Faults
 * found while walking are handed back through reply->Fault, and fetch_all and fetch_zpl wrap
 * HttpGet errors in a "GET {url}" context.
 */
#include "ui/src/demo_list.h"

#include <fmt/format.h>

#include <array>

#include "ui/src/http_get.h"
#include "ui/src/json_reply.h"

namespace orvn::ui {
namespace {

constexpr std::array<const char*, 4> kDemoFields = {"id", "title", "description", "labelSize"};

// The demo records sit in the list under `demos`, or in the first element
// of the array form.
bool IsField(const JsonPath& path, std::string_view key) {
  // An empty path is the top-level object, where only `demos` counts as a field.
  if (path.empty()) return key == "demos";
  // A path of two is list then element; "[]" stands for an array position, so {"demos","[]"} is
  // the object form and {"[]","[]"} the array form. Keys in deeper objects, such as inside
  // "extra", never count.
  if (path.size() == 2 && (path[0] == "demos" || path[0] == "[]") && path[1] == "[]") {
    for (const char* f : kDemoFields) {
      if (key == f) return true;
    }
  }
  return false;
}

// Fills `out` through `slots` in kDemoFields order. An object is read by key, with extra keys
// ignored; an array needs at least four elements and ignores any beyond them. The first fault is
// returned, possibly leaving `out` partly filled.
std::optional<std::string> ReadDemo(const JsonValue& v, Demo& out) {
  std::array<std::string*, 4> slots = {&out.id, &out.title, &out.description, &out.labelSize};
  if (v.is_object()) {
    for (size_t i = 0; i < kDemoFields.size(); ++i) {
      auto it = v.find(kDemoFields[i]);
      if (it == v.end()) return fmt::format("missing field `{}`", kDemoFields[i]);
      if (auto fault = ReadJsonString(*it, *slots[i])) return fault;
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    if (v.size() < kDemoFields.size()) {
      return fmt::format("invalid length {}, expected struct Demo with 4 elements", v.size());
    }
    for (size_t i = 0; i < kDemoFields.size(); ++i) {
      if (auto fault = ReadJsonString(v[i], *slots[i])) return fault;
    }
    return std::nullopt;
  }
  return fmt::format("invalid type: {}, expected struct Demo", DescribeJsonValue(v));
}

// Stops at the first bad record. Demos already appended stay in `out`, but DecodeDemoList returns
// them only when no fault occurred.
std::optional<std::string> ReadDemos(const JsonValue& v, std::vector<Demo>& out) {
  if (!v.is_array()) {
    return fmt::format("invalid type: {}, expected a sequence", DescribeJsonValue(v));
  }
  for (const JsonValue& item : v) {
    Demo demo;
    if (auto fault = ReadDemo(item, demo)) return fault;
    out.push_back(std::move(demo));
  }
  return std::nullopt;
}

}  // namespace

// The object form takes `demos`, and the array form takes element 0 as the list; any other root
// type fails.
Expected<std::vector<Demo>, std::string> DecodeDemoList(std::string_view body) {
  auto reply = JsonReply::Parse(body, IsField);
  if (!reply) return reply.error();
  const JsonValue& root = reply->root();
  std::vector<Demo> demos;
  std::optional<std::string> fault;
  if (root.is_object()) {
    auto it = root.find("demos");
    fault = it == root.end() ? std::optional<std::string>("missing field `demos`")
                             : ReadDemos(*it, demos);
  } else if (root.is_array()) {
    fault = root.empty()
                ? std::optional<std::string>(
                      "invalid length 0, expected struct DemoListResponse with 1 element")
                : ReadDemos(root[0], demos);
  } else {
    fault = fmt::format("invalid type: {}, expected struct DemoListResponse",
                        DescribeJsonValue(root));
  }
  // Fault attaches the reader's place, which is why every error message ends with " at line ".
  if (fault) return reply->Fault(*fault);
  return demos;
}

Result<std::vector<Demo>> fetch_all(std::string_view base) {
  std::string url = fmt::format("{}/__demos", base);
  auto body = HttpGet(url);
  // The HTTP error stays as the cause under a "GET {url}" context line.
  if (!body) return body.error().Wrap(fmt::format("GET {}", url));
  auto demos = DecodeDemoList(*body);
  if (!demos) {
    // The decode fault becomes the cause under the "decode demo list" context.
    return ErrorChain(fmt::format("Failed to read JSON: {}", demos.error()))
        .Wrap("decode demo list");
  }
  return std::move(*demos);
}

std::string demo_zpl_url(std::string_view base, std::string_view id, unsigned dpi) {
  return fmt::format("{}/__demos/{}?dpi={}", base, id, dpi);
}

Result<std::string> fetch_zpl(std::string_view base, std::string_view id, unsigned dpi) {
  // An empty id fails before any URL is built or request sent.
  if (id.empty()) return ErrorChain("demo id is empty");
  std::string url = demo_zpl_url(base, id, dpi);
  auto body = HttpGet(url);
  if (!body) return body.error().Wrap(fmt::format("GET {}", url));
  return body;
}

}  // namespace orvn::ui
