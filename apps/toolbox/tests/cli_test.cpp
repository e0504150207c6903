/*
 * Checks how parse_cli handles command lines and environment variables: help and version exits,
 * the option forms it accepts and which source wins, rejected input with its error text and
 * status, and that no variable's value ever reaches the output. The local parse helper puts argv0
 * first and answers each variable lookup from a map, so every case runs without touching the real
 * process environment. describe turns a case into a trace label. The last test runs
 * parse_cli_or_exit in a child process to check what it prints and its exit code.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace zorv::toolbox {
namespace {

using Env = std::map<std::string, std::string>;

// Builds the argument vector parse_cli expects, with the program path first, and answers each
// lookup from `env`. A name missing from the map reads as unset (nullopt), which is not the same
// as a name mapped to the empty string.
ParseOutcome parse(std::vector<std::string> args, const Env& env = {},
                   std::string argv0 = "/usr/local/bin/zorv-toolbox") {
  args.insert(args.begin(), std::move(argv0));
  return parse_cli(args, [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Renders a case as `argv: [a] [b] env: K=[v]` for SCOPED_TRACE. Brackets around each item keep
// empty strings and trailing spaces visible in a failure message.
std::string describe(const std::vector<std::string>& args, const Env& env) {
  std::string s = "argv:";
  for (const auto& a : args) s += " [" + a + "]";
  s += " env:";
  for (const auto& [k, v] : env) s += " " + k + "=[" + v + "]";
  return s;
}

// The exact text that -V and --version print, trailing newline included.
constexpr std::string_view kVersionLine = "zorv-toolbox 0.3.3179+5cb2972\n";

// Each flag is tried with an absolute path, a renamed relative path and an empty program name. All
// three must exit with status 0 on stdout and print the same line, so the program name plays no
// part in it.
TEST(Cli, VersionLineIsFixedWhateverTheProgramIsCalled) {
  for (std::string flag : {"-V", "--version"}) {
    for (std::string argv0 : {"/usr/local/bin/zorv-toolbox", "./renamed", ""}) {
      SCOPED_TRACE(flag + " as " + argv0);
      auto out = parse({flag}, {}, argv0);
      ASSERT_TRUE(std::holds_alternative<CliExit>(out));
      const auto& exit = std::get<CliExit>(out);
      EXPECT_EQ(exit.status, 0);
      EXPECT_TRUE(exit.to_stdout());
      EXPECT_EQ(exit.text, kVersionLine);
    }
  }
}

// -h and --help share the option list but differ in the description paragraph and in the help
// option's own line, which points to the other form. The usage line takes the last path component
// of argv0, so /opt/app/zt shows as `zt`.
TEST(Cli, ShortAndLongHelpDifferInDescriptionAndHelpLine) {
  auto short_out = std::get<CliExit>(parse({"-h"}, {}, "/opt/app/zt"));
  auto long_out = std::get<CliExit>(parse({"--help"}, {}, "/opt/app/zt"));
  EXPECT_EQ(short_out.status, 0);
  EXPECT_EQ(long_out.status, 0);

  EXPECT_TRUE(short_out.text.starts_with(
      "Zorv Toolbox — unified tool server binary\n\nUsage: zt [OPTIONS]\n\nOptions:\n"))
      << short_out.text;
  EXPECT_TRUE(long_out.text.starts_with(
      "Zorv Toolbox — unified tool server binary.\n\n"
      "Connects to the Zorv gateway via WebSocket and executes tools on behalf of the AI agent. "
      "Runs on workers and is bundled with the desktop app.\n\nUsage: zt [OPTIONS]\n\nOptions:\n"))
      << long_out.text;

  // Each form must contain its own pointer and none of the other's, so a text carrying both help
  // lines fails.
  EXPECT_NE(short_out.text.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_EQ(short_out.text.find("see a summary"), std::string::npos);
  EXPECT_NE(long_out.text.find("Print help (see a summary with '-h')"), std::string::npos);
  EXPECT_EQ(long_out.text.find("see more"), std::string::npos);

  // Every option, its variable, the bool option's possible values and whole sentences of the
  // option descriptions must appear in both forms.
  for (const auto* text : {&short_out.text, &long_out.text}) {
    for (std::string_view needle :
         {"--token <TOKEN>", "--worker-identity <WORKER_IDENTITY>", "--oidc-audience <OIDC_AUDIENCE>",
          "--gateway-url <GATEWAY_URL>", "--create-workdir <CREATE_WORKDIR>", "--supervised",
          "[env: ZORV_TOKEN]", "[env: ZORV_WORKER_IDENTITY]", "[env: ZORV_OIDC_AUDIENCE]",
          "[env: ZORV_GATEWAY_URL]", "[env: ZORV_CREATE_WORKDIR]", "[possible values: true, false]",
          "-h, --help", "-V, --version", "Print version",
          // Backticks printed as they are, dashes are em dashes.
          "`fly-oidc` for Fly machine identity, else (unset) the static `ZORV_TOKEN`.",
          "Gateway WebSocket URL (e.g. <ws://localhost:8000/ws/tools>). Required by the worker "
          "binary; the user binary ignores it — its gateway config arrives over the control "
          "channel instead",
          "No default — it's gateway-owned config, required only on an OIDC path"}) {
      EXPECT_NE(text->find(needle), std::string::npos) << needle << "\n" << *text;
    }
    // --supervised has no variable of its own.
    EXPECT_EQ(text->find("ZORV_SUPERVISED"), std::string::npos);
  }
}

// The first assertion shows that this environment alone makes a plain run fail with status 2. The
// loop then shows that with any help or version flag, even after --supervised, the same
// environment still gives status 0.
TEST(Cli, HelpAndVersionWinOverABadEnvironment) {
  const Env bad = {{"ZORV_GATEWAY_URL", ""}, {"ZORV_CREATE_WORKDIR", "1"}, {"ZORV_TOKEN", "\xff"}};
  ASSERT_EQ(std::get<CliExit>(parse({}, bad)).status, 2);
  for (std::string flag : {"-h", "--help", "-V", "--version"}) {
    SCOPED_TRACE(flag);
    auto out = parse({"--supervised", flag}, bad);
    ASSERT_TRUE(std::holds_alternative<CliExit>(out));
    EXPECT_EQ(std::get<CliExit>(out).status, 0);
  }
}

// What a successful parse should yield. Every field defaults to absent or false, so a case names
// only what it sets. gateway_url is compared with the parsed URL's href, so it holds the
// normalised form.
struct Expected {
  std::optional<std::string> token = std::nullopt;
  std::optional<std::string> worker_identity = std::nullopt;
  std::optional<std::string> oidc_audience = std::nullopt;
  std::optional<std::string> gateway_url = std::nullopt;
  bool supervised = false;
  std::optional<bool> create_workdir = std::nullopt;
};

TEST(Cli, AcceptedCommandLinesAndEnvironments) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    Expected want;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"--token", "abc"}, {}, {.token = "abc"}},
      {{"--token=abc"}, {}, {.token = "abc"}},
      {{"--token=a=b"}, {}, {.token = "a=b"}},
      {{"--token="}, {}, {.token = ""}},
      {{"--token", "-"}, {}, {.token = "-"}},
      // A variable set to the empty text still supplies a value.
      {{}, {{"ZORV_TOKEN", ""}}, {.token = ""}},
      {{}, {{"ZORV_TOKEN", "t"}, {"ZORV_WORKER_IDENTITY", "fly-oidc"}, {"ZORV_OIDC_AUDIENCE", "aud"}},
       {.token = "t", .worker_identity = "fly-oidc", .oidc_audience = "aud"}},
      {{"--worker-identity", "fly-oidc", "--oidc-audience=aud"},
       {},
       {.worker_identity = "fly-oidc", .oidc_audience = "aud"}},
      {{"--token", "cli"}, {{"ZORV_TOKEN", "env"}}, {.token = "cli"}},
      {{"--supervised"}, {}, {.supervised = true}},
      {{"--create-workdir", "true"}, {}, {.create_workdir = true}},
      {{"--create-workdir=false"}, {}, {.create_workdir = false}},
      {{}, {{"ZORV_CREATE_WORKDIR", "true"}}, {.create_workdir = true}},
      {{"--create-workdir", "false"}, {{"ZORV_CREATE_WORKDIR", "true"}}, {.create_workdir = false}},
      {{"--gateway-url", "ws://localhost:8000/ws/tools"},
       {},
       {.gateway_url = "ws://localhost:8000/ws/tools"}},
      {{"--gateway-url=WSS://Example.COM:443/ws"}, {}, {.gateway_url = "wss://example.com/ws"}},
      // A valid absolute URL whose scheme is "localhost".
      {{}, {{"ZORV_GATEWAY_URL", "localhost:8000"}}, {.gateway_url = "localhost:8000"}},
      // The command line wins, so the variable is not even validated.
      {{"--gateway-url", "ws://h/"}, {{"ZORV_GATEWAY_URL", ""}}, {.gateway_url = "ws://h/"}},
      {{"--create-workdir", "true"}, {{"ZORV_CREATE_WORKDIR", "1"}}, {.create_workdir = true}},
      {{"--"}, {}, {}},
      {{"--supervised", "--token", "x", "--create-workdir", "true", "--gateway-url", "wss://g/ws"},
       {},
       {.token = "x", .gateway_url = "wss://g/ws", .supervised = true, .create_workdir = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args, c.env));
    auto out = parse(c.args, c.env);
    // On failure the streamed text is the parser's own error message, so a wrong rejection
    // explains itself.
    ASSERT_TRUE(std::holds_alternative<Cli>(out)) << std::get<CliExit>(out).text;
    const Cli& cli = std::get<Cli>(out);
    EXPECT_EQ(cli.token, c.want.token);
    EXPECT_EQ(cli.worker_identity, c.want.worker_identity);
    EXPECT_EQ(cli.oidc_audience, c.want.oidc_audience);
    // Hrefs are compared rather than Url objects, so expected values can be plain strings; an
    // absent URL stays nullopt on both sides.
    std::optional<std::string> href;
    if (cli.gateway_url) href = cli.gateway_url->href();
    EXPECT_EQ(href, c.want.gateway_url);
    EXPECT_EQ(cli.supervised, c.want.supervised);
    EXPECT_EQ(cli.create_workdir, c.want.create_workdir);
  }
}

// Every rejection must exit with status 2 on stderr, start with `error: `, contain the case's
// reason and end with the short usage and the --help hint. The `zt` in the usage line comes from
// the argv0 passed at the call below.
TEST(Cli, RejectedCommandLinesAndEnvironments) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string reason;  // a part of the error line
  };
  // Unknown long, short and positional arguments all read as unexpected, as does anything after
  // `--`. Each option may appear only once, even with the same value. A value that looks like an
  // option (`--supervised`, `-x`) is not taken as one, so the option lacks a value, and a set
  // variable does not fill in a missing value. A flag takes no value, not even an empty one.
  // --create-workdir accepts only lower-case true or false. A bad variable is reported by its
  // name, and invalid UTF-8 is refused whether it comes from an argument or a variable.
  const std::vector<Case> cases = {
      {{"--bogus"}, {}, "unexpected argument '--bogus'"},
      {{"--bogus=1"}, {}, "unexpected argument '--bogus'"},
      {{"positional"}, {}, "unexpected argument 'positional'"},
      {{"-"}, {}, "unexpected argument '-'"},
      {{"-x"}, {}, "unexpected argument '-x'"},
      {{"-t"}, {}, "unexpected argument '-t'"},
      {{"--", "--token"}, {}, "unexpected argument '--token'"},
      {{"--token", "a", "--token", "b"}, {}, "'--token <TOKEN>' cannot be used multiple times"},
      {{"--token=a", "--token=a"}, {}, "'--token <TOKEN>' cannot be used multiple times"},
      {{"--supervised", "--supervised"}, {}, "'--supervised' cannot be used multiple times"},
      {{"--create-workdir", "true", "--create-workdir=true"}, {}, "cannot be used multiple times"},
      {{"--token"}, {}, "a value is required for '--token <TOKEN>'"},
      {{"--token", "--supervised"}, {}, "a value is required for '--token <TOKEN>'"},
      {{"--token", "-x"}, {}, "a value is required for '--token <TOKEN>'"},
      {{"--create-workdir"}, {}, "a value is required for '--create-workdir <CREATE_WORKDIR>'"},
      {{"--gateway-url"}, {{"ZORV_GATEWAY_URL", "ws://h/"}}, "a value is required for '--gateway-url"},
      {{"--supervised=x"}, {}, "unexpected value for '--supervised'"},
      {{"--supervised="}, {}, "unexpected value for '--supervised'"},
      {{"--help=x"}, {}, "unexpected value for '--help'"},
      {{"--create-workdir", "yes"}, {}, "invalid value for '--create-workdir <CREATE_WORKDIR>'"},
      {{"--create-workdir=TRUE"}, {}, "[possible values: true, false]"},
      {{"--create-workdir="}, {}, "invalid value for '--create-workdir"},
      {{}, {{"ZORV_CREATE_WORKDIR", "1"}}, "ZORV_CREATE_WORKDIR"},
      {{}, {{"ZORV_CREATE_WORKDIR", ""}}, "ZORV_CREATE_WORKDIR"},
      {{"--gateway-url", "not a url"}, {}, "invalid value for '--gateway-url <GATEWAY_URL>'"},
      {{"--gateway-url="}, {}, "invalid value for '--gateway-url <GATEWAY_URL>'"},
      {{"--gateway-url", "/ws/tools"}, {}, "relative URL without a base"},
      {{}, {{"ZORV_GATEWAY_URL", ""}}, "ZORV_GATEWAY_URL"},
      {{}, {{"ZORV_GATEWAY_URL", "gateway"}}, "ZORV_GATEWAY_URL"},
      {{"\xff"}, {}, "invalid UTF-8"},
      {{"--token", "ab\xc3"}, {}, "invalid UTF-8"},
      {{"--token=\xed\xa0\x80"}, {}, "invalid UTF-8"},
      {{}, {{"ZORV_TOKEN", "\xff"}}, "invalid UTF-8 was detected in environment variable ZORV_TOKEN"},
      {{}, {{"ZORV_OIDC_AUDIENCE", "\xc0\xaf"}}, "ZORV_OIDC_AUDIENCE"},
      // Arguments are taken in order: an error before "--help" decides.
      {{"--bogus", "--help"}, {}, "unexpected argument '--bogus'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args, c.env));
    auto out = parse(c.args, c.env, "/some/dir/zt");
    ASSERT_TRUE(std::holds_alternative<CliExit>(out));
    const auto& exit = std::get<CliExit>(out);
    EXPECT_EQ(exit.status, 2);
    EXPECT_FALSE(exit.to_stdout());
    EXPECT_TRUE(exit.text.starts_with("error: ")) << exit.text;
    EXPECT_NE(exit.text.find(c.reason), std::string::npos) << exit.text;
    EXPECT_TRUE(exit.text.ends_with("\n\nUsage: zt [OPTIONS]\n\nFor more information, try '--help'.\n"))
        << exit.text;
  }
}

// Every value embeds the same marker, so one search of the output covers all five variables. The
// argument lists reach help, errors from the variables themselves, and errors caused by arguments
// while the variables are set.
TEST(Cli, NoEnvironmentValueIsEverShown) {
  // Values that would be quoted by a careless parser: in help, and in
  // errors caused by the variable itself or by something else.
  const std::string secret = "s3cr3t";
  const Env env = {{"ZORV_TOKEN", secret + "-token"},
                   {"ZORV_WORKER_IDENTITY", secret + "-identity"},
                   {"ZORV_OIDC_AUDIENCE", secret + "-audience"},
                   {"ZORV_GATEWAY_URL", "ws://user:" + secret + "@[bad/"},
                   {"ZORV_CREATE_WORKDIR", secret}};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {}, {"--bogus"}, {"--token"}, {"--gateway-url", "ws://h/"}}) {
    SCOPED_TRACE(describe(args, {}));
    auto out = parse(args, env);
    ASSERT_TRUE(std::holds_alternative<CliExit>(out));
    EXPECT_EQ(std::get<CliExit>(out).text.find(secret), std::string::npos)
        << std::get<CliExit>(out).text;
  }
}

// EXPECT_EXIT runs the call in a child process and matches the regex against its stderr. Each argv
// ends in nullptr like a real one, and argc counts the program name. A bad argument exits with 2
// and the error at the start of stderr. --version exits with 0 and writes nothing to stderr, since
// its text goes to stdout.
TEST(CliDeathTest, ParseOrExitPrintsAndExits) {
  char name[] = "zorv-toolbox";
  char bogus[] = "--bogus";
  char version[] = "--version";
  char* bad_argv[] = {name, bogus, nullptr};
  char* version_argv[] = {name, version, nullptr};
  EXPECT_EXIT(parse_cli_or_exit(2, bad_argv), testing::ExitedWithCode(2),
              "^error: unexpected argument '--bogus' found");
  EXPECT_EXIT(parse_cli_or_exit(2, version_argv), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace zorv::toolbox
