// A quick reader for the first JSON value of a request body, straight from
// the body's memory. A print job arrives as one long JSON string of several
// megabytes: this reader finds its end with a wide scan and decodes it into
// one buffer of the right size, where nlohmann-json's own reader takes it a
// character at a time and holds it several times over.
//
// It builds exactly the value nlohmann-json's reader builds (the same key
// order, the last of a repeated key winning in the first one's place, the
// same numbers) and answers only for text it reads to the end of the first
// value without a fault; for anything else (a syntax error, a number out of
// range) it declines, and the caller reads the text with nlohmann-json,
// which words the error.
#pragma once

#include <optional>
#include <string_view>

#include "internal/common/json_reader.h"

namespace orvn {

// The first JSON value of `text`, which may be preceded by white space;
// whatever follows the value is never looked at. Bytes that are not UTF-8
// read as U+FFFD inside texts. Nothing when the text is not one this reader
// takes (see above).
std::optional<Json> ReadFirstJsonValueFast(std::string_view text);

// The same, for a text the value may take the memory of: a long text
// member of an outermost object (a print job) is decoded inside `text`,
// which then becomes that member's string. When nothing is returned,
// `text` reads as it did (not byte for byte: as the same value, or with
// the same fault at the same kind of place). Otherwise what is left in
// `text` is unspecified.
std::optional<Json> ReadFirstJsonValueInPlace(std::string& text);

}  // namespace orvn
