#pragma once
// How every child started for the agent's work (bash, git) is built: on a
// cloud worker the deployment names a control group in
// ZORV_WORKLOAD_CGROUP, and each child then starts through a bash wrapper
// that moves itself into that group and resets its out-of-memory score
// before it execs the real program (keeping its pid).
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "process/command.hpp"
#include "process/environment.hpp"

namespace zorv::process {

inline constexpr std::string_view kProcLogTarget = "zorv_toolbox_ops::operations::proc";

// The wrapper script for a ZORV_WORKLOAD_CGROUP value (raw bytes, null when
// unset), or nothing: unset, not UTF-8, or holding a single quote (the value
// sits between single quotes in the script).
std::optional<std::string> cgroup_wrapper(const char* value);

// The wrapper of this process, computed once, at the first call, from the
// environment given then; later changes to the variable are ignored.
const std::optional<std::string>& cgroup_prefix(const Environment& env);

// A command for `program` with nothing else set, started through `wrapper`
// when there is one: then it runs bash -c <wrapper> bash <program>, and
// arguments added later reach the program through "$@".
Command wrapped_command(const std::optional<std::string>& wrapper, std::string program);

// wrapped_command with this process's wrapper, inheriting from `env` and
// found on its PATH.
Command user_command(std::string program, const Environment& env);

// Whether a variable of the toolbox's environment reaches a user command:
// the gateway's own names (ZORV_*, FLY_*, PRIMARY_REGION) stay behind,
// except the three a command may legitimately need.
bool keeps_env_var(std::string_view name);

// Adds every variable of `env` that keeps_env_var passes, as raw bytes.
// Call env_clear() first for a child that gets exactly these.
void inherit_filtered_env(Command& cmd, const Environment& env);

// kill(-pid, sig); nothing for an absent or zero pid. A failure (the group
// is usually gone already) is only logged at debug level.
void signal_process_group(std::optional<uint32_t> pid, int sig);

}  // namespace zorv::process
