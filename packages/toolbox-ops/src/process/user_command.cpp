#include "process/user_command.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "log/log.hpp"
#include "text/text.hpp"

extern char** environ;

namespace zorv::process {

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

const std::optional<std::string>& cgroup_prefix() {
  static std::once_flag once;
  static auto& prefix = *new std::optional<std::string>();
  std::call_once(once, [] { prefix = cgroup_wrapper(std::getenv("ZORV_WORKLOAD_CGROUP")); });
  return prefix;
}

Command wrapped_command(const std::optional<std::string>& wrapper, std::string program) {
  if (!wrapper) return Command(std::move(program));
  Command cmd("bash");
  cmd.arg("-c").arg(*wrapper).arg("bash").arg(std::move(program));
  return cmd;
}

Command user_command(std::string program) { return wrapped_command(cgroup_prefix(), std::move(program)); }

bool keeps_env_var(std::string_view name) {
  if (name == "ZORV_WORKER_IDENTITY" || name == "ZORV_OIDC_AUDIENCE" || name == "ZORV_GATEWAY_URL") return true;
  if (name.starts_with("ZORV_") || name.starts_with("FLY_") || name == "PRIMARY_REGION") return false;
  return true;
}

void inherit_filtered_env(Command& cmd) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string_view::npos;
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (keeps_env_var(name)) cmd.env(std::string(name), std::string(entry.substr(eq + 1)));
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
  if (!pid || *pid == 0) return;
  if (::kill(-static_cast<pid_t>(*pid), sig) == 0) return;
  const int e = errno;
  ZORV_LOG(log::Level::Debug, kProcLogTarget,
           "kill(-" + std::to_string(*pid) + ", " + signal_name(sig) + ") failed: " + text::os_error(e));
}

}  // namespace zorv::process
