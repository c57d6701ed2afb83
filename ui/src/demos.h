// The agent's demo labels as the settings application lists them: the
// catalogue read from `/__demos` once per window, and one label's ZPL read
// from `/__demos/{id}?dpi=` when it is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/src/error_chain.h"

namespace orvn::ui {

struct Demo {
  std::string id;
  std::string title;
  std::string description;
  std::string label_size;  // JSON key "labelSize"
};

// Reads a `/__demos` reply ({"demos": [Demo...]}, or the array forms of
// both records); any error fails the whole list.
Result<std::vector<Demo>> parse_demo_list(std::string_view body);

// GET of the catalogue: "GET {url}" over the client's error, or "decode
// demo list" over "Failed to read JSON: {}".
Result<std::vector<Demo>> fetch_all();

// The address of one demo's ZPL at `dpi`; the id goes in unchanged.
std::string demo_zpl_url(std::string_view id, unsigned dpi);

// One demo's ZPL: "demo id is empty" without a request, else "GET {url}"
// over the client's error.
Result<std::string> fetch_zpl(std::string_view id, unsigned dpi);

}  // namespace orvn::ui
