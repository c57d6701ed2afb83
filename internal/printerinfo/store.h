// What the agent has learnt about each printer (resolution, head width,
// label length, speed, darkness and when each was last set), by printer
// UID, in memory and in printer-info.json.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/common/error.h"
#include "internal/common/timefmt.h"

namespace orvn::printerinfo {

struct Info {
  std::string UID;
  uint16_t DPI = 0;
  uint32_t HeadWidthDots = 0;
  uint32_t LabelLengthDots = 0;
  uint8_t Speed = 0;
  uint8_t Darkness = 0;
  Timestamp LastCalibratedAt;   // zero while never set
  Timestamp LastQualitySetAt;
  Timestamp LastDimsProbedAt;
};

class Store {
 public:
  // Reads the file once. Errors: "read %s: %w", "parse %s: %w".
  static Expected<std::unique_ptr<Store>> New(const std::string& path);

  // The entry and whether there is one.
  std::pair<Info, bool> Get(const std::string& uid) const;
  Err SetDims(const std::string& uid, uint16_t dpi, uint32_t head_width, uint32_t label_length);
  Err SetQuality(const std::string& uid, uint8_t speed, uint8_t darkness);
  Err MarkCalibrated(const std::string& uid);

  explicit Store(std::string path) : path_(std::move(path)) {}

 private:
  Err save();

  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, Info> byUID_;
};

}  // namespace orvn::printerinfo
