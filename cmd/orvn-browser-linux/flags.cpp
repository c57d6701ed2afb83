/*
 * Implements FlagSet. Bool and String record a name, a usage text and a pointer to the caller's
 * variable, and Parse writes values straight through those pointers. Usage builds the listing that
 * Parse stores in diagnostic_ on help or error. Flags must be registered before Parse is called,
 * because the set keeps no values of its own.
 */
#include "cmd/orvn-browser-linux/flags.h"

#include <algorithm>
#include <optional>

#include "internal/common/quote.h"

namespace orvn::cli {

namespace {

std::optional<bool> ParseBool(const std::string& s) {
  // Only these exact spellings count, so "yes" or "tRUE" is refused with a parse error.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  // Only the pointer is kept, so the target variable must outlive every Parse call.
  flags_.push_back(Flag{name, usage, target, nullptr});
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  flags_.push_back(Flag{name, usage, nullptr, target});
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  // A linear search; when a name is registered twice, the first registration wins.
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Fail(const std::string& complaint) {
  // The complaint takes one line, and the whole usage listing follows it.
  diagnostic_ = complaint + "\n" + Usage();
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument not starting with "-", or a lone "-", ends parsing with kOk, and every argument
    // from there on is left unread.
    if (arg.size() < 2 || arg[0] != '-') return Outcome::kOk;   // first non-flag
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return Outcome::kOk;                  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    // Refuses "---x", whose name is "-x", and "-=x", whose name is "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // "-allow=" gives an empty value, and that empty value is stored as it is.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // "help" and "h" get the built-in answer only when no flag of that name was defined.
      if (name == "help" || name == "h") {
        diagnostic_ = Usage();
        return Outcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    if (flag->boolean != nullptr) {
      // A bare boolean flag means true and never consumes the next argument.
      if (!value) {
        *flag->boolean = true;
        continue;
      }
      std::optional<bool> b = ParseBool(*value);
      if (!b) return Fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
      *flag->boolean = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-allow -version" sets allow to
      // "-version".
      value = args[++i];
    }
    *flag->text = *value;
  }
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->text != nullptr) out += " string";
    // The help text goes on the next line after four blanks and a tab, and each newline inside it
    // gets the same indent.
    out += "\n    \t";
    for (char c : f->usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    out += "\n";
  }
  return out;
}

}  // namespace orvn::cli
