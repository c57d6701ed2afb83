// Reading the first JSON value of a web page's request body, with errors
// worded as a streaming decoder words them. Well-formed bodies (print jobs
// among them) take the quick reader (json_fast.h); anything else is read by
// nlohmann-json, whose errors are reworded here. The members of the value
// are then read with json_reader.h.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/json_reader.h"
#include "internal/jsonbody/json_fast.h"

namespace orvn {

// Reads the first JSON value of a request body; whatever follows it is
// never looked at. Errors are worded as a streaming decoder reports them:
// "EOF" for a body of nothing but white space, "unexpected EOF" for one that
// ends inside the value, else "invalid character 'x' " and where it stands
// ("looking for beginning of value", "in literal null (expecting 'l')",
// "in string literal", "after object key", ...). A byte-order mark is an
// invalid character; bytes that are not UTF-8 read as U+FFFD inside texts.
// In both readers the escape of a lone UTF-16 surrogate ("\ud800") reads
// as U+FFFD and a surrogate pair as its character.
Expected<Json> ParseFirstJsonValue(std::string_view body);
// The same, for a body the value may take the memory of: a print job's
// text is decoded inside it. What is left in `body` is unspecified. With
// `stream`, which was fed the body as it arrived, the decoding goes on
// from where the stream's stopped.
Expected<Json> ParseFirstJsonValueInPlace(std::string& body, JsonBodyStream* stream = nullptr);


}  // namespace orvn
