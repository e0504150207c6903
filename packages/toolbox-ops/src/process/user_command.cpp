/*
 * Builds the commands that run user programs and signals their process groups. When
 * ZORV_WORKLOAD_CGROUP names a directory, cgroup_wrapper turns it into a bash script, and
 * cgroup_prefix computes that script once per process. wrapped_command then runs the program
 * through the script, and user_command adds the environment. keeps_env_var and
 * inherit_filtered_env decide which variables a child sees. signal_process_group sends a signal to
 * a whole group and only logs a failure.
 */
#include "process/user_command.hpp"

#include <signal.h>

#include <cerrno>
#include <mutex>

#include "log/log.hpp"
#include "text/text.hpp"

namespace zorv::process {

// For a value of /g/work, the script reads: echo "$$" > '/g/work/cgroup.procs' 2>/dev/null; echo 0
// > /proc/self/oom_score_adj 2>/dev/null; exec "$@". Here $$ is the wrapping bash's pid, and exec
// keeps that pid, so the program stays in the group bash joined.
std::optional<std::string> cgroup_wrapper(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view dir(value);
  if (!text::is_valid_utf8(dir) || dir.find('\'') != std::string_view::npos) return std::nullopt;
  // Both writes may fail (no such group, no privilege to lower the score):
  // the program runs all the same.
  std::string script = "echo \"$$\" > '";
  script += dir;
  script += "/cgroup.procs' 2>/dev/null; echo 0 > /proc/self/oom_score_adj 2>/dev/null; exec \"$@\"";
  return script;
}

const std::optional<std::string>& cgroup_prefix(const Environment& env) {
  static std::once_flag once;
  // The object is allocated on the heap and never deleted, so it is never destroyed, and the
  // returned reference stays valid even while statics are torn down at exit.
  static auto& prefix = *new std::optional<std::string>();
  // Concurrent first callers wait for this single run. An unset variable leaves the prefix empty
  // for the rest of the process.
  std::call_once(once, [&] {
    if (auto value = env.get("ZORV_WORKLOAD_CGROUP")) prefix = cgroup_wrapper(std::string(*value).c_str());
  });
  return prefix;
}

Command wrapped_command(const std::optional<std::string>& wrapper, std::string program) {
  if (!wrapper) return Command(std::move(program));
  Command cmd("bash");
  // "bash" becomes $0 and the program becomes $1, so "$@" expands to the program followed by any
  // arguments added later.
  cmd.arg("-c").arg(*wrapper).arg("bash").arg(std::move(program));
  return cmd;
}

Command user_command(std::string program, const Environment& env) {
  Command cmd = wrapped_command(cgroup_prefix(env), std::move(program));
  cmd.inherit_from(env);
  return cmd;
}

bool keeps_env_var(std::string_view name) {
  // The three exceptions are tested before the prefix rule, otherwise they would be dropped. For
  // example, ZORV_GATEWAY_URL is kept, ZORV_OTHER is dropped, and PATH is kept.
  if (name == "ZORV_WORKER_IDENTITY" || name == "ZORV_OIDC_AUDIENCE" || name == "ZORV_GATEWAY_URL") return true;
  if (name.starts_with("ZORV_") || name.starts_with("FLY_") || name == "PRIMARY_REGION") return false;
  return true;
}

void inherit_filtered_env(Command& cmd, const Environment& env) {
  for (const std::string& entry : env.entries()) {
    auto split = split_entry(entry);
    // An entry that split_entry cannot split is skipped without notice.
    if (split && keeps_env_var(split->first)) cmd.env(std::string(split->first), std::string(split->second));
  }
}

namespace {

std::string signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "Signal::TERM";
    case SIGKILL: return "Signal::KILL";
    case SIGINT: return "Signal::INT";
    case SIGHUP: return "Signal::HUP";
    default: return "Signal(" + std::to_string(sig) + ")";
  }
}

}  // namespace

void signal_process_group(std::optional<uint32_t> pid, int sig) {
  // A zero pid is refused because kill(-0, sig) is kill(0, sig), which would signal this process's
  // own group.
  if (!pid || *pid == 0) return;
  if (::kill(-static_cast<pid_t>(*pid), sig) == 0) return;
  // errno is saved before the message is built, since building the strings and logging may
  // overwrite it.
  const int e = errno;
  ZORV_LOG(log::Level::Debug, kProcLogTarget,
           "kill(-" + std::to_string(*pid) + ", " + signal_name(sig) + ") failed: " + text::os_error(e));
}

}  // namespace zorv::process
