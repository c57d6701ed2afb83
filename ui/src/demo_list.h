// The agent's demo labels as the settings application lists them: the
// catalogue read once per window from the agent's /__demos route, and one
// label's ZPL read from /__demos/{id}?dpi= when it is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/src/error_chain.h"

namespace orvn::ui {

// One demo label; all four texts are required in the reply.
struct Demo {
  std::string id;           // the key of /__demos/{id}
  std::string title;        // row title
  std::string description;  // first part of the row subtitle
  std::string labelSize;    // second part of the row subtitle

  bool operator==(const Demo&) const = default;
};

// Reads the reply of /__demos: an object whose `demos` holds the records,
// or the array forms of both records. Any fault fails the whole list; the
// error is the reader's description with its place.
Expected<std::vector<Demo>, std::string> DecodeDemoList(std::string_view body);

// GET of the catalogue at `base` (the agent's HTTP base), bounded by 5 s.
// Errors: context "GET {url}" over the client's error, or "decode demo
// list" over "Failed to read JSON: {}".
Result<std::vector<Demo>> fetch_all(std::string_view base);

// The address of one demo's ZPL at `dpi` under `base`; the id goes in
// unchanged.
std::string demo_zpl_url(std::string_view base, std::string_view id, unsigned dpi);

// One demo's ZPL, bounded by 5 s: "demo id is empty" without a request,
// else context "GET {url}" over the client's error.
Result<std::string> fetch_zpl(std::string_view base, std::string_view id, unsigned dpi);

}  // namespace orvn::ui
