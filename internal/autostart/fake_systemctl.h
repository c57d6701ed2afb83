// For tests only: a stand-in `systemctl`. While a FakeSystemctl lives, PATH
// holds one folder with a shell script named systemctl in it; each run
// appends its arguments, space-separated, as one line to a file, and answers
// with the shell commands set for its verb (the second argument, as in
// `--user is-enabled UNIT`). No user service manager is needed.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orvn::autostart::testing {

class FakeSystemctl {
 public:
  FakeSystemctl() {
    mkdir(dir_.Path("bin").c_str(), 0755);
    path_.Set("PATH", dir_.Path("bin"));
    Install();
  }
  FakeSystemctl(const FakeSystemctl&) = delete;
  FakeSystemctl& operator=(const FakeSystemctl&) = delete;

  // Runs with `verb` print `text` and a line feed and exit with `status`.
  void Answer(const std::string& verb, const std::string& text, int status) {
    Script(verb, "printf '%s\\n' " + Quote(text) + "; exit " + std::to_string(status));
  }
  // Runs with `verb` execute these shell commands (dash builtins only: PATH
  // holds nothing but the fake).
  void Script(const std::string& verb, const std::string& commands) {
    scripts_[verb] = commands;
    Install();
  }
  // Takes the script away, leaving PATH pointing at a folder without it.
  void Remove() { std::remove(dir_.Path("bin/systemctl").c_str()); }

  // The argument lines of every run so far, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(dir_.Read("calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The folder PATH points at.
  std::string BinDir() const { return dir_.Path("bin"); }

 private:
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  void Install() {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + Quote(dir_.Path("calls")) +
                         "\ncase \"$2\" in\n";
    for (const auto& [verb, commands] : scripts_) {
      script += "  " + Quote(verb) + ") " + commands + " ;;\n";
    }
    script += "esac\nexit 0\n";
    std::string path = dir_.Write("bin/systemctl", script);
    chmod(path.c_str(), 0755);
  }

  orvn::testing::TempDir dir_;
  orvn::testing::ScopedEnv path_;
  std::map<std::string, std::string> scripts_;
};

}  // namespace orvn::autostart::testing
