// The agent's JSON writer.
//
// Every JSON text the agent writes (stored files, replies, history lines,
// log lines) comes from here, so the bytes are the same everywhere: keys in
// the order the caller writes them, "<", ">" and "&" as \u003c, \u003e and
// \u0026 (unless turned off), U+2028 and U+2029 escaped, bytes that are not
// valid UTF-8 as \ufffd, and either compact output or two-space indentation
// with ": " after keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvn {

struct JsonOptions {
  bool indent = false;       // two-space indentation, one member per line
  bool escape_html = true;   // "<", ">", "&" as \u003c, \u003e, \u0026
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonOptions options = {}) : opts_(options) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // Shorthands for one member of an object.
  JsonWriter& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, int value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, bool value) { return Key(key).Bool(value); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void NewLine();

  JsonOptions opts_;
  std::string out_;
  // One flag per open container: whether it holds a member yet.
  std::vector<bool> has_members_;
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);

}  // namespace orvn
