#pragma once
// Command-line flags in the familiar single-or-double-dash style: -name=value, -name value,
// --name=value, --name value. Parsing stops at the first non-flag argument or at "--".
// Errors are returned (never exit); the error and the usage text are also printed to the output,
// as users of such tools expect.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace velmora {

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // `output` receives the error lines and the usage text; standard error when empty.
  explicit FlagSet(std::string name, Output output = {});

  // Declares a string flag and gives the place its value will be stored in.
  const std::string* stringFlag(const std::string& name, std::string defaultValue, std::string usage);

  // An asked-for help (-h, -help, --help) is an error too: "flag: help requested".
  Status parse(const std::vector<std::string>& args);

  std::string usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string defaultValue;
    std::unique_ptr<std::string> value;
  };
  Error failf(std::string text);
  void write(std::string_view text) const;

  std::string name_;
  Output output_;
  std::map<std::string, Flag> flags_;
};

}  // namespace velmora
