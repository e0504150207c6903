#pragma once
// Running a short-lived helper program and collecting everything it prints.
#include <string>
#include <vector>

namespace zorv::platform {

struct CaptureResult {
  bool started = false;  // false when the program could not be spawned
  int exit_code = -1;    // -1 when the child was killed by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with stdin from /dev/null, the
// environment `env` ("NAME=value" entries) and no other descriptor of ours,
// in a session of its own, and waits for it, however long it takes. Both
// output streams are drained together, so a child that fills one pipe while
// we wait on the other cannot deadlock.
CaptureResult run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace zorv::platform
