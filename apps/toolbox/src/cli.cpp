/*
 * Turns the process's arguments into a Cli and then fills any option left unset from its
 * environment variable; help, version and usage errors come back as a CliExit instead. kOptions is
 * the one table behind option matching, the help listing and the environment pass, and store maps
 * a position in that table to a Cli field, so its case numbers must follow the table's order. The
 * first help, version or error decides and stops the parse. parse_cli_or_exit runs it on the real
 * argv and getenv and prints and exits on a CliExit.
 */
#include "cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/version.hpp"
#include "text/text.hpp"

namespace zorv::toolbox {

namespace {

constexpr std::string_view kCommandName = "zorv-toolbox";

constexpr std::string_view kAbout = "Zorv Toolbox — unified tool server binary";
constexpr std::string_view kLongAbout =
    "Zorv Toolbox — unified tool server binary.\n"
    "\n"
    "Connects to the Zorv gateway via WebSocket and executes tools on behalf of the AI agent. "
    "Runs on workers and is bundled with the desktop app.";

// Text is stored as given, Url must parse, Bool accepts only "true" or "false", and Flag takes no
// value at all.
enum class Kind { Text, Url, Bool, Flag };

struct Option {
  std::string_view name;        // "--token"
  std::string_view value_name;  // empty for a flag
  std::string_view env;         // empty when there is no fallback
  Kind kind;
  std::string_view help;
};

// In the order of the fields of Cli, which is also the order help lists them
// and the order the environment is consulted.
constexpr Option kOptions[] = {
    {"--token", "TOKEN", "ZORV_TOKEN", Kind::Text,
     "Long-lived device token for gateway auth. The default credential (desktop client, local "
     "Docker dev). Unset on a workload-identity worker, which fetches a short-lived OIDC token "
     "instead"},
    {"--worker-identity", "WORKER_IDENTITY", "ZORV_WORKER_IDENTITY", Kind::Text,
     "How the launcher wants the gateway bearer sourced: `fly-oidc` for Fly machine identity, "
     "else (unset) the static `ZORV_TOKEN`. The gateway sets this when provisioning a worker; the "
     "desktop client never does"},
    {"--oidc-audience", "OIDC_AUDIENCE", "ZORV_OIDC_AUDIENCE", Kind::Text,
     "OIDC audience to request, set by the launcher alongside an OIDC `--worker-identity`; must "
     "match a trusted issuer's `audience` on the gateway. No default — it's gateway-owned config, "
     "required only on an OIDC path"},
    {"--gateway-url", "GATEWAY_URL", "ZORV_GATEWAY_URL", Kind::Url,
     "Gateway WebSocket URL (e.g. <ws://localhost:8000/ws/tools>). Required by the worker binary; "
     "the user binary ignores it — its gateway config arrives over the control channel instead"},
    {"--supervised", "", "", Kind::Flag,
     "Marks a parent speaking the stdio control channel. The user binary always runs supervised, "
     "so this flag has no effect; it is accepted because the desktop parent passes it"},
    {"--create-workdir", "CREATE_WORKDIR", "ZORV_CREATE_WORKDIR", Kind::Bool,
     "Permit creating a missing workdir when the gateway's dispatch directs it (operation "
     "dispatch, transfer, blob fetch). Defaults depend on the build: on for the worker binary "
     "(whose workdir is a scratch mount), off for the user binary (user-owned machine, avoid "
     "creating surprise directories)"},
};
// Sizes the `seen` array in parse_cli and doubles there as the "no such option" index.
constexpr size_t kOptionCount = std::size(kOptions);

constexpr std::string_view kPossibleBools = "[possible values: true, false]";

// "--token <TOKEN>", as errors and help name an option.
std::string display(const Option& o) {
  std::string s(o.name);
  if (!o.value_name.empty()) {
    s += " <";
    s += o.value_name;
    s += '>';
  }
  return s;
}

// Usage lines name only the last path component of argv[0], e.g. "/opt/bin/tb" gives "tb"; an
// empty argv or a path ending in '/' falls back to kCommandName.
std::string bin_name(std::span<const std::string> argv) {
  if (argv.empty()) return std::string(kCommandName);
  std::string_view path = argv[0];
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return std::string(kCommandName);
  return text::lossy_utf8(path);
}

std::string usage(const std::string& bin) { return "Usage: " + bin + " [OPTIONS]"; }

// Status 2 makes CliExit::to_stdout() false, so usage errors go to standard error.
CliExit error(const std::string& bin, std::string_view reason) {
  std::string out = "error: ";
  out += reason;
  out += "\n\n";
  out += usage(bin);
  out += "\n\nFor more information, try '--help'.\n";
  return CliExit{2, std::move(out)};
}

struct HelpEntry {
  std::string head;  // "      --token <TOKEN>" / "  -h, --help"
  std::string help;
  std::vector<std::string> notes;  // "[env: ...]", "[possible values: ...]"
};

// Option heads start with six spaces so that their names line up under "--help" in "  -h, --help",
// whose short form takes exactly those six columns.
std::vector<HelpEntry> help_entries(bool long_form) {
  std::vector<HelpEntry> entries;
  for (const Option& o : kOptions) {
    HelpEntry e{"      " + display(o), std::string(o.help), {}};
    // The variable's name only: its value may be a credential.
    if (!o.env.empty()) e.notes.push_back("[env: " + std::string(o.env) + "]");
    if (o.kind == Kind::Bool) e.notes.emplace_back(kPossibleBools);
    entries.push_back(std::move(e));
  }
  entries.push_back({"  -h, --help",
                     long_form ? "Print help (see a summary with '-h')"
                               : "Print help (see more with '--help')",
                     {}});
  entries.push_back({"  -V, --version", "Print version", {}});
  return entries;
}

CliExit help(const std::string& bin, bool long_form) {
  std::string out(long_form ? kLongAbout : kAbout);
  out += "\n\n";
  out += usage(bin);
  out += "\n\nOptions:\n";
  auto entries = help_entries(long_form);
  if (long_form) {
    // In the long form every entry is followed by a blank line, its help and notes sit on their
    // own lines under this ten-space indent, and the notes come after a further blank line.
    constexpr std::string_view indent = "          ";
    bool first = true;
    for (const auto& e : entries) {
      if (!first) out += '\n';
      first = false;
      out += e.head;
      out += '\n';
      out += indent;
      out += e.help;
      out += '\n';
      if (!e.notes.empty()) {
        out += '\n';
        for (const auto& n : e.notes) {
          out += indent;
          out += n;
          out += '\n';
        }
      }
    }
  } else {
    // The short form pads every head to the longest one plus two spaces, e.g. a 20-character head
    // beside a 30-character longest gets 12 spaces before its help.
    size_t width = 0;
    for (const auto& e : entries) width = std::max(width, e.head.size());
    for (const auto& e : entries) {
      out += e.head;
      out.append(width + 2 - e.head.size(), ' ');
      out += e.help;
      for (const auto& n : e.notes) {
        out += ' ';
        out += n;
      }
      out += '\n';
    }
  }
  return CliExit{0, std::move(out)};
}

CliExit version() {
  return CliExit{0, std::string(kCommandName) + " " + std::string(TOOLBOX_VERSION) + "\n"};
}

// Stores a validated value into its field; the error never contains the
// value itself, which may be a credential.
std::optional<std::string> store(Cli& cli, size_t index, std::string value) {
  // `index` is the option's position in kOptions; index 4 (--supervised, a Flag) is handled in
  // parse_cli and never reaches a case. Each returned text is appended to "invalid value for
  // '<option>'", which is why the URL problem starts with ": " and the Bool one with a new line.
  switch (index) {
    case 0: cli.token = std::move(value); return std::nullopt;
    case 1: cli.worker_identity = std::move(value); return std::nullopt;
    case 2: cli.oidc_audience = std::move(value); return std::nullopt;
    case 3: {
      auto url = Url::parse(value);
      if (!url) return ": " + url.error();
      cli.gateway_url = std::move(url).value();
      return std::nullopt;
    }
    case 5:
      if (value == "true") {
        cli.create_workdir = true;
      } else if (value == "false") {
        cli.create_workdir = false;
      } else {
        return "\n  " + std::string(kPossibleBools);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

constexpr std::string_view kBadUtf8Args = "invalid UTF-8 was detected in one or more arguments";

}  // namespace

ParseOutcome parse_cli(std::span<const std::string> argv, const GetEnv& getenv) {
  const std::string bin = bin_name(argv);
  Cli cli;
  // Records only options given on the command line; the environment pass skips them, so a
  // command-line value always wins over its variable.
  bool seen[kOptionCount] = {};
  bool only_positionals = false;

  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (!text::is_valid_utf8(arg)) return error(bin, kBadUtf8Args);
    // A lone "-" or an empty argument is not an option and, as no positional arguments exist, is
    // refused; after "--" every argument is refused the same way.
    const bool is_option = !only_positionals && arg.size() > 1 && arg[0] == '-';
    if (!is_option) return error(bin, "unexpected argument '" + arg + "' found");
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    // Only the exact short forms are known; anything like "-hV" or "-t" fails the check below,
    // since its second character is not '-'.
    if (arg == "-h") return help(bin, false);
    if (arg == "-V") return version();
    if (arg[1] != '-') return error(bin, "unexpected argument '" + arg + "' found");

    // Splits at the first '=': "--token=a=b" gives the value "a=b", and "--token=" gives an empty
    // value that is still validated.
    const size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = arg.substr(eq + 1);

    if (name == "--help" || name == "--version") {
      if (inline_value) {
        return error(bin, "unexpected value for '" + std::string(name) + "' found; no more were expected");
      }
      if (name == "--help") return help(bin, true);
      return version();
    }

    size_t index = kOptionCount;
    // Exact names only, so an abbreviation such as "--tok" is refused; names are unique, so at
    // most one entry matches.
    for (size_t k = 0; k < kOptionCount; ++k) {
      if (kOptions[k].name == name) index = k;
    }
    if (index == kOptionCount) {
      return error(bin, "unexpected argument '" + std::string(name) + "' found");
    }
    const Option& o = kOptions[index];
    // A repeat is refused even when its value is the same; the mark is set before the value is
    // checked.
    if (seen[index]) {
      return error(bin, "the argument '" + display(o) + "' cannot be used multiple times");
    }
    seen[index] = true;

    if (o.kind == Kind::Flag) {
      if (inline_value) {
        return error(bin, "unexpected value for '" + display(o) + "' found; no more were expected");
      }
      cli.supervised = true;
      continue;
    }

    std::string value;
    if (inline_value) {
      value = std::move(*inline_value);
    } else {
      // An option-looking argument is not taken as a value: "--token --supervised"
      // lacks the token rather than having "--supervised" as one. A lone "-"
      // is an ordinary value.
      const bool has_next =
          i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1][0] == '-');
      if (!has_next) {
        return error(bin, "a value is required for '" + display(o) + "' but none was supplied");
      }
      // The value taken here is skipped by the loop's own UTF-8 check at the top, so it is checked
      // separately.
      value = argv[++i];
      if (!text::is_valid_utf8(value)) return error(bin, kBadUtf8Args);
    }
    if (auto problem = store(cli, index, std::move(value))) {
      return error(bin, "invalid value for '" + display(o) + "'" + *problem);
    }
  }

  // Runs in table order after the whole command line was accepted. A variable set to the empty
  // text is still passed to store, so an empty ZORV_CREATE_WORKDIR is an error; error texts name
  // the variable but never its value.
  for (size_t k = 0; k < kOptionCount; ++k) {
    const Option& o = kOptions[k];
    if (seen[k] || o.env.empty()) continue;
    std::optional<std::string> value = getenv(o.env);
    if (!value) continue;
    if (!text::is_valid_utf8(*value)) {
      return error(bin, "invalid UTF-8 was detected in environment variable " + std::string(o.env));
    }
    if (auto problem = store(cli, k, std::move(*value))) {
      return error(bin, "invalid value in environment variable " + std::string(o.env) + " for '" +
                            display(o) + "'" + *problem);
    }
  }
  return cli;
}

Cli parse_cli_or_exit(int argc, char** argv) {
  std::vector<std::string> args;
  // A negative argc reserves nothing rather than converting into a huge size.
  args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  auto outcome = parse_cli(args, [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(outcome);
  // Help and version (status 0) go to standard output, errors to standard error, and the process
  // ends with the CliExit's status.
  std::FILE* stream = exit.to_stdout() ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  std::exit(exit.status);
}

}  // namespace zorv::toolbox
