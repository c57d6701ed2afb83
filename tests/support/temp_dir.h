// A fresh temporary folder for one test, removed with everything in it when
// the test ends.
#pragma once

#include <string>

namespace orvn::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the folder (its folders must exist) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;
  // Reads a file below the folder; "" when it cannot be read.
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace orvn::testing
