#pragma once
// The program's command line with its environment fallbacks.
//
// Written by hand rather than with a parser library because the rules are
// exact: an environment variable set to the empty text still supplies a
// value (and is validated like one given on the command line), text that is
// not UTF-8 is refused, "-h" and "--help" show different descriptions, and
// no environment value may ever be echoed (ZORV_TOKEN is a credential).
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "url/url.hpp"

namespace zorv::toolbox {

struct Cli {
  std::optional<std::string> token;
  std::optional<std::string> worker_identity;
  std::optional<std::string> oidc_audience;
  std::optional<Url> gateway_url;
  bool supervised = false;
  std::optional<bool> create_workdir;
};

// The process ends instead of running: help or version (status 0, `text`
// goes to standard output) or a usage error (status 2, standard error).
struct CliExit {
  int status = 0;
  std::string text;

  bool to_stdout() const { return status == 0; }
};

using ParseOutcome = std::variant<Cli, CliExit>;

// Looks an environment variable up: absent when unset, else its raw bytes
// (possibly empty, possibly not UTF-8).
using GetEnv = std::function<std::optional<std::string>(std::string_view name)>;

// `argv` includes the program path at [0]. Arguments are taken in order and
// the first help, version or error among them decides; the environment is
// consulted only after the whole command line has been read, so help and
// version work whatever the environment holds.
ParseOutcome parse_cli(std::span<const std::string> argv, const GetEnv& getenv);

// parse_cli on the process's arguments and environment; on help, version or
// an error prints the text and exits the process with its status.
Cli parse_cli_or_exit(int argc, char** argv);

}  // namespace zorv::toolbox
