// The bytes of a JSON text that a reader or a writer of it cannot pass over
// as they stand, found sixteen at a time: a quote, a backslash, a control
// character, or a byte above 0x7F (the first byte of a character that needs
// a closer look). The quick reader, the writer and the in-place reading's
// undoing all skip runs of the other bytes with it.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>

namespace orvn {

// Those of the 16 bytes of `v`, each as 0xFF.
inline __m128i NotPlainBytes16(__m128i v) {
  // A signed comparison: bytes above 0x7F count as below 0x20.
  __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_or_si128(low, _mm_or_si128(quote, backslash));
}

// The same as a bit mask, bit i for byte i.
inline unsigned NotPlain16(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(NotPlainBytes16(v)));
}

}  // namespace orvn

#endif
