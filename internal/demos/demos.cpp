/*
 * Build looks the id up in a map of demo ids to label builder functions and calls the matching
 * builder with the dpi unchanged. The map is a function-local static, which C++ initialises once
 * even if the first calls come from several threads; after that it is only read.
 */
#include "internal/demos/demos.h"

#include <map>

#include "internal/common/quote.h"
#include "internal/demos/labels.h"

namespace orvn::demos {

namespace {

using Builder = std::string (*)(int dpi);

// The labels that can be rendered, by demo id. Built once, read only.
const std::map<std::string_view, Builder>& builders() {
  static const std::map<std::string_view, Builder> kBuilders{
      {"connectivity", connectivity},
      {"fonts", fonts},
      {"barcodes_1d", barcodes1D},
      {"barcodes_2d", barcodes2D},
      {"graphics", graphics},
      {"dithered_logo", ditheredLogo},
      {"price_tag", priceTag},
      {"fnsku", fnsku},
      {"fnsku_transparency", fnskuTransparency},
      {"shipping", shipping},
      {"caution_heavy", cautionHeavy},
      {"mixed", mixed},
  };
  return kBuilders;
}

}  // namespace

Expected<std::string> Build(std::string_view id, int dpi) {
  const auto& all = builders();
  auto it = all.find(id);
  // The lookup is an exact byte match on the keys, so "Fonts" or "fonts " misses. The id goes
  // through Excerpt and Quote before it enters the message.
  if (it == all.end()) return Error("demos: unknown demo id " + Quote(Excerpt(id)));
  return it->second(dpi);
}

}  // namespace orvn::demos
