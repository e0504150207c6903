#include "git/runner.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process/command.hpp"
#include "process/live_groups.hpp"
#include "process/user_command.hpp"
#include "process/wakeup.hpp"
#include "runtime/blocking.hpp"
#include "runtime/sleep.hpp"
#include "text/text.hpp"

namespace zorv::git {

namespace asio = boost::asio;
using ops::ErrorCode;
using ops::OperationError;

// ---------------------------------------------------------------- capture

CappedReader::Step CappedReader::read_once(int fd) {
  if (done_) return Step::End;
  ssize_t n;
  if (!capped_) {
    if (buf_.size() - len_ < kReadGrowth) buf_.resize(len_ + kReadGrowth);
    n = ::read(fd, buf_.data() + len_, buf_.size() - len_);
  } else {
    // Past the cap only the end of the stream matters.
    char scratch[kReadGrowth];
    n = ::read(fd, scratch, sizeof scratch);
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::WouldBlock;
    if (errno == EINTR) return Step::Read;
    error_ = errno;
    done_ = true;
    return Step::Failed;
  }
  if (n == 0) {
    done_ = true;
    return Step::End;
  }
  if (!capped_) {
    len_ += static_cast<size_t>(n);
    if (len_ > cap_) {
      len_ = cap_;
      capped_ = true;
    }
  }
  return Step::Read;
}

std::string CappedReader::take() {
  buf_.resize(len_);
  len_ = 0;
  return std::move(buf_);
}

// ---------------------------------------------------------------- finding git

std::optional<std::string> first_git_on(const char* path_value) {
  if (!path_value) return std::nullopt;
  std::string_view rest(path_value);
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    std::string candidate = entry.empty() ? std::string("git") : std::string(entry) + "/git";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> first_git_on_path() { return first_git_on(std::getenv("PATH")); }

bool same_path_components(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) -> std::optional<std::string_view> {
    while (s.starts_with('/')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    const size_t slash = s.find('/');
    std::string_view part = s.substr(0, slash);
    s.remove_prefix(part.size());
    return part;
  };
  // A relative path never names the same file as an absolute one here.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  for (;;) {
    auto x = next(a);
    auto y = next(b);
    if (!x || !y) return !x && !y;
    if (*x != *y) return false;
  }
}

asio::awaitable<bool> shim_git_usable(const UsabilityProbe& probe, std::atomic<bool>& confirmed) {
  if (confirmed.load(std::memory_order_relaxed)) co_return true;
  if (!probe.first_git || !same_path_components(*probe.first_git, probe.system_git)) {
    // Not the shim; a missing git is told by the spawn.
    confirmed.store(true, std::memory_order_relaxed);
    co_return true;
  }
  process::Command cmd(probe.probe);
  cmd.inherit_from(probe.env);
  cmd.arg("-p")
      .set_stdin(process::Stdio::Null)
      .set_stdout(process::Stdio::Null)
      .set_stderr(process::Stdio::Null);
  // Off the runtime's thread: the probe's start may wait on a file system.
  // Boxed: the pool hands its outcome over by assignment, which a Child
  // does not take.
  auto starting = rt::spawn_blocking_at_once(
      [cmd = std::move(cmd)] { return std::make_unique<Result<process::Child, process::SpawnError>>(cmd.spawn()); });
  auto spawned = co_await std::move(starting);
  if (spawned.is_panic() || !*spawned.value()) co_return false;
  process::Child child = std::move(*spawned.value()).value();
  auto waited = child.wait();
  auto status = co_await std::move(waited);
  if (!status || status->code != 0) co_return false;
  confirmed.store(true, std::memory_order_relaxed);
  co_return true;
}

asio::awaitable<bool> git_usable(const process::Environment& env) {
#ifdef __APPLE__
  static std::atomic<bool> confirmed{false};
  // Once confirmed, not even PATH is looked at again.
  if (confirmed.load(std::memory_order_relaxed)) co_return true;
  UsabilityProbe probe;
  probe.env = env;
  // PATH's entries are looked at on the blocking pool: one may be a mount
  // that hangs, which the runtime thread must never wait for.
  const auto path = env.get("PATH");
  auto looking = rt::spawn_blocking([path = path ? std::optional<std::string>(*path) : std::nullopt] {
    return first_git_on(path ? path->c_str() : nullptr);
  });
  auto looked = co_await std::move(looking);
  if (looked.is_panic()) co_return true;  // the spawn then tells
  probe.first_git = std::move(looked).value();
  auto usable = shim_git_usable(probe, confirmed);
  co_return co_await std::move(usable);
#else
  (void)env;
  co_return true;
#endif
}

// ---------------------------------------------------------------- the run

namespace {

OperationError read_failed(int errnum) {
  return OperationError{ErrorCode::IoError, "reading git output failed: " + text::os_error(errnum)};
}

OperationError cancelled_while_running() {
  return OperationError{ErrorCode::Cancelled, "git operation was cancelled while git was running"};
}

// Inherited variables that would point git at another repository, index
// or object store than the one named by -C, or that change how it reads
// pathspecs or writes diffs. git is left to find everything from -C.
bool redirects_git(std::string_view name) {
  static constexpr std::string_view kDropped[] = {
      // what git itself clears before working in another repository
      "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE",
      "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE", "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE",
      "GIT_PREFIX", "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR",
      // a hook's leftovers, and the rest that moves what git reads
      "GIT_NAMESPACE", "GIT_QUARANTINE_PATH", "GIT_ATTR_SOURCE",
      // the :(literal) magic and literal matching of every path filter
      "GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS",
      // another program's diff, another context size, colour for a pager
      "GIT_EXTERNAL_DIFF", "GIT_DIFF_OPTS", "GIT_PAGER_IN_USE"};
  for (auto dropped : kDropped) {
    if (name == dropped) return true;
  }
  // Traces written to standard error would become part of the stderr the
  // results carry.
  return name.starts_with("GIT_TRACE");
}

// Settings whose user value would change what the parsers read or what the
// results carry, each at git's own default. Settings that decide what
// counts as a change (ignore rules, attributes, line endings, submodule
// ignores, file modes) and those of transports, credentials and hooks are
// the user's and stay.
constexpr std::pair<std::string_view, std::string_view> kPinnedConfig[] = {
    {"color.ui", "never"},          {"color.diff", "never"},
    {"color.status", "never"},      {"color.remote", "never"},
    {"color.push", "never"},        {"color.transport", "never"},
    {"color.advice", "never"},      {"core.quotePath", "true"},
    {"core.abbrev", "auto"},        {"diff.noprefix", "false"},
    {"diff.mnemonicPrefix", "false"}, {"diff.srcPrefix", "a/"},
    {"diff.dstPrefix", "b/"},       {"diff.suppressBlankEmpty", "false"},
    {"diff.context", "3"},          {"diff.interHunkContext", "0"},
    {"diff.algorithm", "myers"},    {"diff.indentHeuristic", "true"},
    {"diff.submodule", "short"},    {"diff.renameLimit", "1000"},
    {"status.renames", "true"},     {"status.renameLimit", "1000"},
    {"i18n.logOutputEncoding", "UTF-8"}, {"log.showSignature", "false"},
};

// The pinned settings as command-line configuration, which outranks every
// configuration file. git reads GIT_CONFIG_COUNT's entries first and
// GIT_CONFIG_PARAMETERS' last, a later entry of a key replacing an earlier
// one; the pins go behind whatever the environment already holds in both,
// so they win whichever order a git reads them in (and a git older than
// GIT_CONFIG_COUNT still reads GIT_CONFIG_PARAMETERS).
void pin_config(process::Command& cmd, const std::optional<std::string>& count_value,
                const std::optional<std::string>& parameters) {
  uint64_t count = 0;
  if (count_value) {
    auto [end, ec] = std::from_chars(count_value->data(), count_value->data() + count_value->size(), count);
    if (ec != std::errc() || end != count_value->data() + count_value->size()) count = 0;
  }
  std::string params = parameters.value_or("");
  for (const auto& [key, value] : kPinnedConfig) {
    cmd.env("GIT_CONFIG_KEY_" + std::to_string(count), std::string(key));
    cmd.env("GIT_CONFIG_VALUE_" + std::to_string(count), std::string(value));
    ++count;
    if (!params.empty()) params += ' ';
    params.append("'").append(key).append("=").append(value).append("'");
  }
  cmd.env("GIT_CONFIG_COUNT", std::to_string(count));
  cmd.env("GIT_CONFIG_PARAMETERS", std::move(params));
}

process::Command git_command(const std::string& root, std::vector<std::string>& args,
                             const process::Environment& env) {
  process::Command cmd = process::user_command("git", env);
  cmd.arg("-C").arg(root);
  for (auto& a : args) cmd.arg(std::move(a));
  // Repository hooks, credential helpers and ssh run under git: they get
  // what a shell command gets, never the toolbox's own credentials.
  cmd.env_clear();
  std::optional<std::string> count, parameters;
  for (const std::string& entry : env.entries()) {
    const auto split = process::split_entry(entry);
    if (!split) continue;
    const auto [name, value] = *split;
    if (!process::keeps_env_var(name) || redirects_git(name)) continue;
    if (name == "GIT_CONFIG_COUNT") count = std::string(value);
    if (name == "GIT_CONFIG_PARAMETERS") parameters = std::string(value);
    cmd.env(std::string(name), std::string(value));
  }
  cmd.env("GIT_TERMINAL_PROMPT", "0").env("GIT_OPTIONAL_LOCKS", "0");
  // Nothing asks a person for a credential. GIT_TERMINAL_PROMPT leaves
  // git's askpass programs; an empty GIT_ASKPASS makes git skip core.askPass
  // and SSH_ASKPASS too. ssh is told never to ask through a program, and an
  // ssh too old to know that finds an empty SSH_ASKPASS, which it cannot run.
  cmd.env("GIT_ASKPASS", "").env("SSH_ASKPASS", "").env("SSH_ASKPASS_REQUIRE", "never");
  // A trace target in the system or global configuration is overruled only
  // by these variables; "0" turns each trace off.
  for (const char* trace : {"GIT_TRACE2", "GIT_TRACE2_EVENT", "GIT_TRACE2_PERF"}) cmd.env(trace, "0");
  pin_config(cmd, count, parameters);
  cmd.set_stdin(process::Stdio::Null)
      .set_stdout(process::Stdio::Piped)
      .set_stderr(process::Stdio::Piped)
      .kill_on_drop(true);
  return cmd;
}

// SIGTERM to git and everything it started (its transport helpers, ssh,
// upload-pack, index-pack, hooks), so that each removes its own lock,
// .keep and temporary files; the caller answers at once.
OperationError terminate(process::Child& child) {
  if (!child.reaped()) (void)::kill(-child.pid(), SIGTERM);
  return cancelled_while_running();
}

// What a cancelled git's group still holds when the grace ends is killed.
// git is reaped only after that signal, so its pid, which names the group,
// cannot have passed to another process in between. The group stays in the
// registry until then: a program or host that ends within the grace, and
// takes this timer with it, kills the group on its way out. The LiveGroup is
// there for its lifetime alone: this coroutine's frame holds it to the end.
asio::awaitable<void> kill_after_grace(process::Child child, process::LiveGroup /*live*/) {
  co_await rt::sleep_for(kCancelGrace);
  if (!child.reaped()) (void)::kill(-child.pid(), SIGKILL);
  auto waited = child.wait();
  (void)co_await std::move(waited);
}

// The run once git has started; on the caller's strand.
asio::awaitable<Result<TryRun, OperationError>> drive(const ops::OperationContext& ctx, process::Child& child,
                                                      size_t stdout_cap) {
  auto strand = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(strand, child.take_stdout().release());
  asio::posix::stream_descriptor err(strand, child.take_stderr().release());
  CappedReader out_cap(stdout_cap);
  CappedReader err_cap(kStderrCap);

  // Both pipes to their end, so that neither can fill up and stall git.
  for (;;) {
    if (ctx.cancel.is_cancelled()) co_return Err(terminate(child));
    bool progressed = false;
    for (int budget = 0; budget < 64; ++budget) {
      bool any = false;
      for (auto* r : {&out_cap, &err_cap}) {
        if (r->done()) continue;
        auto step = r->read_once(r == &out_cap ? out.native_handle() : err.native_handle());
        any |= step == CappedReader::Step::Read;
      }
      if (!any) break;
      progressed = true;
    }
    if (out_cap.done() && err_cap.done()) break;
    if (progressed) {
      // Let the rest of the runtime in while git streams.
      co_await asio::defer(strand, asio::use_awaitable);
      continue;
    }
    std::vector<process::Wakeup> wakeups;
    if (!out_cap.done()) wakeups.push_back([&out] { return process::readable(out); });
    if (!err_cap.done()) wakeups.push_back([&err] { return process::readable(err); });
    wakeups.push_back([&ctx] { return ctx.cancel.cancelled(); });
    auto woken = process::first_of(std::move(wakeups));
    co_await std::move(woken);
  }
  if (out_cap.error()) co_return Err(read_failed(out_cap.error()));
  if (err_cap.error()) co_return Err(read_failed(err_cap.error()));

  std::optional<process::ExitStatus> status;
  for (;;) {
    if (auto done = child.try_wait()) {
      if (!*done) co_return Err(read_failed(done->error()));
      status = **done;
      break;
    }
    if (ctx.cancel.is_cancelled()) co_return Err(terminate(child));
    std::vector<process::Wakeup> wakeups;
    wakeups.push_back([&child] { return child.exit_ready(); });
    wakeups.push_back([&ctx] { return ctx.cancel.cancelled(); });
    auto woken = process::first_of(std::move(wakeups));
    co_await std::move(woken);
  }
  if (!status->code) co_return Err(OperationError{ErrorCode::IoError, "git was terminated by a signal"});

  GitOutput result;
  result.status = static_cast<int32_t>(*status->code);
  result.out_capped = out_cap.capped();
  result.out = out_cap.take();
  result.err = text::lossy_utf8(err_cap.take());
  co_return TryRun(std::move(result));
}

// Starts git and drives it to its end; on the caller's strand. `started`
// keeps what was started for the caller.
asio::awaitable<void> start_and_drive(std::optional<Result<TryRun, OperationError>>& into,
                                      std::optional<std::pair<process::Child, process::LiveGroup>>& started,
                                      const ops::OperationContext& ctx, process::Command cmd, size_t stdout_cap) {
  // What git starts (transports, hooks, helpers) is ended with it at the
  // program's or the host's exit, however the run stands then.
  auto starting = process::start_live(std::move(cmd), ctx.cancel);
  auto start = co_await std::move(starting);
  if (!start) {
    into.emplace(Err(cancelled_while_running()));
    co_return;
  }
  if (!*start) {
    if (start->error().errnum == ENOENT) {
      into.emplace(TryRun(GitUnavailable{}));
    } else {
      into.emplace(Err(OperationError{ErrorCode::SpawnFailed, "failed to spawn git: " + start->error().text()}));
    }
    co_return;
  }
  started.emplace(std::move(**start));
  auto driven = drive(ctx, started->first, stdout_cap);
  into.emplace(co_await std::move(driven));
}

}  // namespace

asio::awaitable<Result<TryRun, OperationError>> try_run_git(const ops::OperationContext& ctx, std::string root,
                                                            std::vector<std::string> args, size_t stdout_cap) {
  auto usable = git_usable(ctx.env);
  if (!co_await std::move(usable)) co_return TryRun(GitUnavailable{});

  process::Command cmd = git_command(root, args, ctx.env);

  // The start, the waits of one run, and the cancellations among them, on
  // a strand of their own. Leaving early drops the child, which kills and
  // reaps it.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  std::optional<Result<TryRun, OperationError>> out;
  std::optional<std::pair<process::Child, process::LiveGroup>> started;
  auto body = start_and_drive(out, started, ctx, std::move(cmd), stdout_cap);
  auto hop = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  co_await std::move(hop);
  if (started && !*out && out->error().code == ErrorCode::Cancelled) {
    asio::co_spawn(ex, kill_after_grace(std::move(started->first), std::move(started->second)), asio::detached);
  }
  co_return std::move(*out);
}

asio::awaitable<Result<GitOutput, OperationError>> run_git(const ops::OperationContext& ctx, std::string root,
                                                           std::vector<std::string> args, size_t stdout_cap) {
  auto ran = try_run_git(ctx, std::move(root), std::move(args), stdout_cap);
  auto outcome = co_await std::move(ran);
  if (!outcome) co_return Err(std::move(outcome).error());
  if (std::holds_alternative<GitUnavailable>(*outcome)) {
    co_return Err(OperationError{ErrorCode::SpawnFailed, "no usable git binary"});
  }
  co_return std::get<GitOutput>(std::move(*outcome));
}

asio::awaitable<Result<GitOutput, OperationError>> run_git_mutating(const ops::OperationContext& ctx,
                                                                    std::string root, std::vector<std::string> args,
                                                                    size_t stdout_cap, std::string note) {
  auto ran = run_git(ctx, std::move(root), std::move(args), stdout_cap);
  auto out = co_await std::move(ran);
  if (!out && out.error().code == ErrorCode::Cancelled) {
    co_return Err(OperationError{ErrorCode::Cancelled, "cancelled while git was running; " + note});
  }
  co_return out;
}

}  // namespace zorv::git
