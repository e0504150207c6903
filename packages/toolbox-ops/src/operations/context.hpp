#pragma once
#include <optional>
#include <string>

#include "operations/invocations.hpp"
#include "operations/output.hpp"
#include "process/environment.hpp"
#include "runtime/cancellation.hpp"
#include "url/url.hpp"

namespace zorv::ops {

// Everything one invocation needs besides its input. Owned by value: the
// runners move it on into the body.
struct OperationContext {
  std::string workdir;              // resolved and checked; input paths are joined to it
  std::optional<std::string> home;  // raw bytes of HOME; absent when unknown
  std::optional<Url> gateway;       // the gateway's HTTP base URL; absent in the add-on
  OutputSink output;
  DetachSignal detach;
  rt::CancellationToken cancel;
  // Fired only when the host stops waiting for its work (the program's
  // exit). An operation whose own cancel is meant to change nothing (a store
  // runs to its end) still stops on this one, so that it takes its
  // temporary files with it.
  rt::CancellationToken stop = rt::CancellationToken();
  // The environment the operation reads (HOME, the variables of the user's
  // git configuration, what its children inherit and the PATH they are
  // found on), copied where nobody was changing it: at start-up in the
  // program, as the run starts in the add-on. Empty unless given.
  process::Environment env = process::Environment();
};

}  // namespace zorv::ops
