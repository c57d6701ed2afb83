// Command-line flags in the agent's style: each flag given with one or two
// leading dashes; a text flag takes "-name=value" or "-name value"; a boolean
// flag takes no separate value ("-name=false" turns it off); parsing stops at
// the first argument that is not a flag or after "--". Errors come back as a
// one-line complaint followed by the usage listing.
#pragma once

#include <string>
#include <vector>

namespace orvn::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(const std::string& name, bool* target, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses the arguments after the program name. On kError, diagnostic()
  // holds the complaint and the usage listing; on kHelp, the usage listing.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& diagnostic() const { return diagnostic_; }

  // "Usage of PROGRAM:" and every flag with its help text, in name order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool* boolean = nullptr;
    std::string* text = nullptr;
  };
  const Flag* Find(const std::string& name) const;
  Outcome Fail(const std::string& complaint);

  std::string program_;
  std::vector<Flag> flags_;
  std::string diagnostic_;
};

}  // namespace orvn::cli
