/*
 * Makes a uniquely named folder under the system temporary directory and deletes it with its whole
 * tree when the object is destroyed. Write and Read go through Path, so every name given to them
 * is relative to that folder.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvn::testing {

TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/orvn-test-XXXXXX";
  // mkdtemp replaces the trailing six X's in place, so the created folder's name ends up in tmpl
  // itself.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores owner permissions on the top folder first, so remove_all can still empty it after a
  // test has taken away its own rights; errors only land in ec, so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = Path(name);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream f(Path(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace orvn::testing
