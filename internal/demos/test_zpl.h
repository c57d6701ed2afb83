// For the demo label tests: checks on ZPL texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace orvn::demos {

// Checks that every fragment occurs in `text`, each after the one before.
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& fragments) {
  size_t pos = 0;
  for (const std::string& f : fragments) {
    const size_t at = text.find(f, pos);
    ASSERT_NE(at, std::string::npos) << "missing (in order): " << f << "\nin:\n" << text;
    pos = at + f.size();
  }
}

// Standard base64 (with = padding) decoded; stops at the first character
// outside the alphabet.
inline std::string Base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) break;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// CRC-16 with polynomial 0x1021, initial value 0, no reflection and no
// final exclusive-or (ZPL's check of base64 data).
inline uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (char c : data) {
    crc = static_cast<uint16_t>(crc ^ (static_cast<uint8_t>(c) << 8));
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// Checks a transport text "base64:crc": four lower-case hexadecimal CRC
// digits of the base64 text. Returns the decoded bytes.
inline std::string CheckTransportForm(std::string_view text) {
  const size_t colon = text.rfind(':');
  EXPECT_NE(colon, std::string_view::npos);
  if (colon == std::string_view::npos) return {};
  const std::string_view b64 = text.substr(0, colon);
  EXPECT_EQ(b64.size() % 4, 0u);
  EXPECT_EQ(b64.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string_view::npos);
  char crc[5];
  std::snprintf(crc, sizeof crc, "%04x", Crc16(b64));
  EXPECT_EQ(text.substr(colon + 1), crc);
  return Base64Decode(b64);
}

}  // namespace orvn::demos
