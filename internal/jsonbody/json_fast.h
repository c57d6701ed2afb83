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

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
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
//
// With `stream`, fed with the text while it arrived, the reading goes on
// from where the stream's left off.
class JsonBodyStream;
std::optional<Json> ReadFirstJsonValueInPlace(std::string& text,
                                              JsonBodyStream* stream = nullptr);

// The in-place reading of a body done while the body arrives (for a body of
// a few megabytes, on a thread of its own): by the time its last bytes are
// in, its long text is decoded but for those, and the whole body's reading
// (ReadFirstJsonValueInPlace with this stream) takes what is left. It reads only where the whole body
// would be read in place (a long text member of the outermost object); any
// other body it leaves as it came.
class JsonBodyStream {
 public:
  JsonBodyStream();
  // Stops the reading (the text must stay until then).
  ~JsonBodyStream();
  JsonBodyStream(const JsonBodyStream&) = delete;
  JsonBodyStream& operator=(const JsonBodyStream&) = delete;

  // More of a body of `length` bytes is in `text`, whose memory is
  // reserved for all of them (it does not move while the body arrives; the
  // string's own fields may change, as the reading touches only its
  // memory). Reads what came (up to a few hundred kilobytes of a body of
  // up to 2 MiB) or hands it to the reading thread.
  void Arrived(std::string& text, size_t length) noexcept;
  // The body is whole: waits until the reading is done with what came.
  // After it, the text is the caller's again.
  void Finish() noexcept;
  // After Finish: whether the text is being read (and no longer reads as
  // it came).
  bool Begun() const { return state_ != nullptr; }

 private:
  friend std::optional<Json> ReadFirstJsonValueInPlace(std::string&, JsonBodyStream*);
  struct State;
  std::unique_ptr<State> state_;
  bool declined_ = false;
};

}  // namespace orvn
