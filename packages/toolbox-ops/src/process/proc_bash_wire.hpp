#pragma once
// The JSON forms of proc.bash: its inputs (every limit is checked while
// decoding, so an input that decodes is valid), its results tagged by
// "variant", the retained records, and their schemas.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "process/retention.hpp"
#include "wire/wire.hpp"

namespace zorv::ops {

inline constexpr size_t kMaxCommandBytes = 65536;

// A double in plain decimal with the shortest digits that read back the
// same, never an exponent: 0, -2, 0.5, 1e300 as a 1 and 300 zeros.
std::string display_f64(double v);

struct BashCommand {
  std::string value;
};
const wire::Newtype<BashCommand, std::string>& describe(wire::tag_t<BashCommand>);

struct TimeoutSecs {
  double value = 0;
};
const wire::Newtype<TimeoutSecs, double>& describe(wire::tag_t<TimeoutSecs>);

struct ProcBashInputV1 {
  BashCommand command;
  std::optional<TimeoutSecs> timeout_secs;
};
const wire::Record<ProcBashInputV1>& describe(wire::tag_t<ProcBashInputV1>);

// The same members and limits as v1, declared apart so that neither
// version's contract changes through the other.
struct ProcBashInputV2 {
  BashCommand command;
  std::optional<TimeoutSecs> timeout_secs;
};
const wire::Record<ProcBashInputV2>& describe(wire::tag_t<ProcBashInputV2>);

const wire::StringEnum<OutputChannel>& describe(wire::tag_t<OutputChannel>);

struct OutputTailV1 {
  std::string tail;
  uint64_t total_bytes = 0;
};
const wire::Record<OutputTailV1>& describe(wire::tag_t<OutputTailV1>);

struct OutputSegmentV2 {
  OutputChannel channel = OutputChannel::Stdout;
  std::string text;
};
const wire::Record<OutputSegmentV2>& describe(wire::tag_t<OutputSegmentV2>);

struct OutputRingV2 {
  std::vector<OutputSegmentV2> segments;
  uint64_t stdout_total_bytes = 0;
  uint64_t stderr_total_bytes = 0;
  bool truncated = false;
};
const wire::Record<OutputRingV2>& describe(wire::tag_t<OutputRingV2>);

// `stdout` and `stderr` are macros of the C library, hence `out` and `err`.
struct ProcBashExitedV1 {
  int32_t exit_code = 0;
  OutputTailV1 out;
  OutputTailV1 err;
};
struct ProcBashTimedOutV1 {
  double after_secs = 0;
  OutputTailV1 out;
  OutputTailV1 err;
};
struct ProcBashCancelledV1 {
  OutputTailV1 out;
  OutputTailV1 err;
};
const wire::Record<ProcBashExitedV1>& describe(wire::tag_t<ProcBashExitedV1>);
const wire::Record<ProcBashTimedOutV1>& describe(wire::tag_t<ProcBashTimedOutV1>);
const wire::Record<ProcBashCancelledV1>& describe(wire::tag_t<ProcBashCancelledV1>);

struct ProcBashResultV1 : std::variant<ProcBashExitedV1, ProcBashTimedOutV1, ProcBashCancelledV1> {
  using Base = std::variant<ProcBashExitedV1, ProcBashTimedOutV1, ProcBashCancelledV1>;
  using Base::Base;
  ProcBashResultV1() : Base(ProcBashCancelledV1{}) {}
};
const wire::Union<ProcBashResultV1>& describe(wire::tag_t<ProcBashResultV1>);

struct ProcBashExitedV2 {
  int32_t exit_code = 0;
  OutputRingV2 output;
};
struct ProcBashTimedOutV2 {
  double after_secs = 0;
  OutputRingV2 output;
};
struct ProcBashCancelledV2 {
  OutputRingV2 output;
};
const wire::Record<ProcBashExitedV2>& describe(wire::tag_t<ProcBashExitedV2>);
const wire::Record<ProcBashTimedOutV2>& describe(wire::tag_t<ProcBashTimedOutV2>);
const wire::Record<ProcBashCancelledV2>& describe(wire::tag_t<ProcBashCancelledV2>);

struct ProcBashResultV2 : std::variant<ProcBashExitedV2, ProcBashTimedOutV2, ProcBashCancelledV2> {
  using Base = std::variant<ProcBashExitedV2, ProcBashTimedOutV2, ProcBashCancelledV2>;
  using Base::Base;
  ProcBashResultV2() : Base(ProcBashCancelledV2{}) {}
};
const wire::Union<ProcBashResultV2>& describe(wire::tag_t<ProcBashResultV2>);

// The `exit_code` member as every result with an exit code writes it
// (proc.bash here, the failures of git.fetch, git.push and git.pull).
// The git results carry no description of their own.
template <class T>
wire::Record<T>&& exit_code_field(wire::Record<T>&& record, int32_t T::*member,
                                  wire::Lines desc = {"Exit status of a process that ran to completion; -1 when a "
                                                      "signal killed it",
                                                      "before it exited."}) {
  return std::move(record).field(member, "exit_code", wire::required, desc);
}

}  // namespace zorv::ops
