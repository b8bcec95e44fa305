// Command lines the way Go's flag package reads them.
//
//   -name value   -name=value   --name value   --name=value
//   -v  -v=false  (booleans take no separate value)
//   --            ends the options; so does the first argument that is not one
//   -h, -help     print the usage (unless defined by the program)
//
// An option that is not defined, a missing value or a bad value prints
// Go's message and the usage; Parse returns the error, ParseOrExit ends the
// program with status 2 (status 0 for help), as Go's ExitOnError does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace zevra::base::flags {

using errors::Error;

// Returned by Parse when -h or -help was asked for and not defined.
extern const Error ErrHelp;  // "flag: help requested"

// What an option holds. Set gets the text from the command line; String
// gives the current value as text (the default shown in the usage is
// String() at definition).
class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Booleans need no value after the name.
  virtual bool IsBool() const { return false; }
  // The word the usage shows after the name when the usage text names none
  // in back quotes: "string", "int", "duration", "value"; empty for none.
  virtual std::string TypeName() const { return "value"; }
};

// Receives output: messages and the usage.
using WriteFunc = std::function<void(std::string_view text)>;

class FlagSet {
 public:
  // name appears in the usage ("Usage of brokerd:"); output defaults to
  // standard error.
  explicit FlagSet(std::string name, WriteFunc output = nullptr);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns the storage of the option, owned by the set. A name
  // defined twice is a programming error and ends the program, as Go's
  // panic does.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  time::Duration* Duration(std::string_view name, time::Duration def, std::string_view usage);
  // Each occurrence appends its value, in order; shown as the values
  // joined by ",".
  std::vector<std::string>* Strings(std::string_view name, std::string_view usage);
  // Calls fn with each occurrence's value; an error fails the parse.
  void Func(std::string_view name, std::string_view usage, std::function<Error(std::string_view)> fn);
  // Any other kind of option.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Reads args (without the program name). Stops at "--" or the first
  // argument that is not an option; the rest are Args().
  Error Parse(const std::vector<std::string>& args);
  // Like Parse, but ends the program: status 0 after help, 2 on an error.
  void ParseOrExit(const std::vector<std::string>& args);
  // The same with main's arguments; argv[0] is skipped.
  void ParseOrExit(int argc, char** argv);

  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }
  // The i-th remaining argument, empty when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  size_t NArg() const { return args_.size(); }
  // The number of options given on the command line.
  size_t NFlag() const { return actual_.size(); }
  // True when the option was given on the command line (or through Set).
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }
  // Sets an option as if given on the command line.
  Error Set(std::string_view name, std::string_view value);

  // The options, sorted by name, in Go's layout:
  //   "  -name type\n    \tusage (default x)\n"
  void PrintDefaults() const;
  // Prints "Usage of <name>:" and the options, or calls what SetUsage gave.
  void Usage() const;
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Write(std::string_view text) const { output_(text); }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::unique_ptr<Value> value;
    std::string def_value;
  };
  // One step of the parse: false when the options are over (err says why
  // it stopped, if it was a failure).
  bool ParseOne(Error& err);
  Error Fail(const std::string& msg);

  std::string name_;
  WriteFunc output_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace zevra::base::flags
