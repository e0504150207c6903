/*
 * Builds the JSON descriptions of proc.bash: each describe overload returns one schema object that
 * lives for the whole process, carrying field names, docs, validators and union tags, and
 * display_f64 renders doubles for validation messages. Both input records come from the one
 * builder input_record, so v1 and v2 share members and checks while staying separate types. The
 * validators run while decoding, rejecting a command longer than kMaxCommandBytes bytes or a
 * timeout that is not positive and finite. Result unions tag each alternative by a "variant"
 * member; v1 alternatives carry a tail per channel, v2 alternatives one fused ring of both
 * channels.
 */
#include "process/proc_bash_wire.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace zorv::ops {

namespace w = wire;

// The shortest round-trip digits come from std::to_chars in scientific form and are re-laid as
// plain decimal; the sign is written first from signbit, so -0.0 gives "-0" and negative infinity
// gives "-inf".
std::string display_f64(double v) {
  if (std::isnan(v)) return "NaN";
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (std::isinf(v)) return out + "inf";
  if (v == 0) return out + "0";
  // Shortest round-trip digits as d.ddde±x, then laid out without exponent.
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string digits;
  const char* c = sci;
  // Collects the mantissa digits without the point, e.g. "2.5e+02" yields digits "25".
  for (; *c != 'e'; ++c) {
    if (*c != '.') digits += *c;
  }
  ++c;
  // std::from_chars does not accept a leading '+', so it is skipped here; a '-' stays and parses
  // as a negative exponent.
  if (*c == '+') ++c;
  int exp = 0;
  std::from_chars(c, r.ptr, exp);
  // Traces: digits "25" with exponent 2 give point 3, so "250"; "1e-03" gives point -2, so
  // "0.001"; "1.5e+00" gives point 1, so "1.5".
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

// The built object is allocated once and never destroyed, so the returned reference stays valid
// for the rest of the process, static destruction included; every describe below follows the same
// pattern.
const w::Newtype<BashCommand, std::string>& describe(w::tag_t<BashCommand>) {
  static const auto& d = *new auto(w::Newtype<BashCommand, std::string>("BashCommand", &BashCommand::value)
                            .doc({"A bash command line, at most 65536 bytes of UTF-8 (a limit in bytes, which",
                                  "JSON Schema's maxLength cannot express as it counts characters)."}));
  return d;
}

// The schema states only exclusiveMinimum 0; check_timeout below also demands a finite value,
// which the schema does not express.
const w::Newtype<TimeoutSecs, double>& describe(w::tag_t<TimeoutSecs>) {
  static const auto& d = *new auto(w::Newtype<TimeoutSecs, double>("TimeoutSecs", &TimeoutSecs::value)
                            .inline_schema()
                            .extra({{"exclusiveMinimum", 0}}));
  return d;
}

namespace {

// Counts bytes, not characters: exactly 65536 bytes passes, while 65537 yields "command is 65537
// bytes; the limit is 65536 bytes".
std::optional<std::string> check_command(const BashCommand& c) {
  if (c.value.size() <= kMaxCommandBytes) return std::nullopt;
  return "command is " + std::to_string(c.value.size()) + " bytes; the limit is " + std::to_string(kMaxCommandBytes) +
         " bytes";
}

// An absent timeout passes. The test rejects NaN, both infinities, zero and negatives, and the
// message shows the value through display_f64, e.g. "got 0", "got -0" or "got NaN".
std::optional<std::string> check_timeout(const std::optional<TimeoutSecs>& t) {
  if (!t || (std::isfinite(t->value) && t->value > 0)) return std::nullopt;
  return "timeout_secs must be a positive finite number, got " + display_f64(t->value);
}

// The `.template` keyword is needed because validate is a member template called on a dependent
// type. Each validator is bound to its field, so a bad value makes decoding fail with the
// validator's message instead of producing an out-of-range input.
template <class Input>
w::Record<Input> input_record(std::string name, w::Lines doc) {
  return w::Record<Input>(std::move(name))
      .doc(doc)
      .field(&Input::command, "command", w::required, {"The command line, run as `bash -c <command>`."})
      .template validate<BashCommand>(&Input::command, check_command)
      .field(&Input::timeout_secs, "timeout_secs", w::optional,
             {"Wall-clock cap in seconds; absent means uncapped (any outer bound is the caller's)."})
      .template validate<std::optional<TimeoutSecs>>(&Input::timeout_secs, check_timeout);
}

// Wording shared by the v1 tail and the v2 ring descriptions, so both tell readers to treat a
// partial record as a tail.
constexpr const char* kTailDoc = "When `total_bytes` exceeds the byte length of `tail`, earlier output was dropped: "
                                 "present it as a tail, never as the whole output.";
constexpr const char* kTruncatedDoc =
    "Set once the ring first dropped output, and never cleared: a truncated record is a tail, never the whole "
    "output.";

}  // namespace

const w::Record<ProcBashInputV1>& describe(w::tag_t<ProcBashInputV1>) {
  static const auto& d = *new auto(input_record<ProcBashInputV1>(
      "ProcBashInputV1", {"Input for `proc.bash` v1: a command run by bash in the workdir, in its own process group."}));
  return d;
}

const w::Record<ProcBashInputV2>& describe(w::tag_t<ProcBashInputV2>) {
  static const auto& d = *new auto(input_record<ProcBashInputV2>(
      "ProcBashInputV2",
      {"Input for `proc.bash` v2: the same members and limits as v1, declared apart so that neither version's",
       "contract can change through the other. The version changes the retained record, not the invocation."}));
  return d;
}

// Channels appear in JSON as the strings "stdout" and "stderr", used by OutputSegmentV2's channel
// member.
const w::StringEnum<OutputChannel>& describe(w::tag_t<OutputChannel>) {
  static const auto& d = *new auto(w::StringEnum<OutputChannel>("OutputChannel")
                            .value(OutputChannel::Stdout, "stdout", "Stdout")
                            .value(OutputChannel::Stderr, "stderr", "Stderr"));
  return d;
}

const w::Record<OutputTailV1>& describe(w::tag_t<OutputTailV1>) {
  static const auto& d = *new auto(
      w::Record<OutputTailV1>("OutputTailV1")
          .doc({"The retained end of one channel's output."})
          .field(&OutputTailV1::tail, "tail", w::required,
                 {"The last retained bytes, NUL bytes removed, as UTF-8 with replacement characters."})
          .field(&OutputTailV1::total_bytes, "total_bytes", w::required,
                 {"Every raw byte the channel produced.", kTailDoc}));
  return d;
}

const w::Record<OutputSegmentV2>& describe(w::tag_t<OutputSegmentV2>) {
  static const auto& d = *new auto(w::Record<OutputSegmentV2>("OutputSegmentV2")
                            .doc({"One run of one channel's output."})
                            .field(&OutputSegmentV2::channel, "channel", w::required)
                            .field(&OutputSegmentV2::text, "text", w::required,
                                   {"The run's bytes as UTF-8 with replacement characters; a run cut at the "
                                    "ring's trim edge may begin with one."}));
  return d;
}

// Per the field docs, the ring's totals count bytes after NUL removal, whereas OutputTailV1's
// total_bytes is documented as every raw byte.
const w::Record<OutputRingV2>& describe(w::tag_t<OutputRingV2>) {
  static const auto& d = *new auto(
      w::Record<OutputRingV2>("OutputRingV2")
          .doc({"The retained output as one ring of channel-tagged runs in the order the pipes were read (in reads",
                "of up to 8192 bytes: exact where reads interleave, not per write within one read)."})
          .field(&OutputRingV2::segments, "segments", w::required)
          .field(&OutputRingV2::stdout_total_bytes, "stdout_total_bytes", w::required,
                 {"Every byte standard output produced, NUL bytes removed, dropped ones included."})
          .field(&OutputRingV2::stderr_total_bytes, "stderr_total_bytes", w::required,
                 {"Every byte standard error produced, NUL bytes removed, dropped ones included."})
          .field(&OutputRingV2::truncated, "truncated", w::required, {kTruncatedDoc}));
  return d;
}

// The members out and err are written under the JSON names "stdout" and "stderr"; exit_code_field
// adds exit_code with its shared description before them.
const w::Record<ProcBashExitedV1>& describe(w::tag_t<ProcBashExitedV1>) {
  static const auto& d = *new auto(exit_code_field(w::Record<ProcBashExitedV1>("ProcBashExitedV1"), &ProcBashExitedV1::exit_code)
                            .field(&ProcBashExitedV1::out, "stdout", w::required)
                            .field(&ProcBashExitedV1::err, "stderr", w::required));
  return d;
}

namespace {
constexpr const char* kAfterSecsDoc =
    "The cap in force when it fired: the request's `timeout_secs`, or the budget of the latest `operation.detach`.";
}  // namespace

const w::Record<ProcBashTimedOutV1>& describe(w::tag_t<ProcBashTimedOutV1>) {
  static const auto& d = *new auto(w::Record<ProcBashTimedOutV1>("ProcBashTimedOutV1")
                            .field(&ProcBashTimedOutV1::after_secs, "after_secs", w::required, {kAfterSecsDoc})
                            .field(&ProcBashTimedOutV1::out, "stdout", w::required)
                            .field(&ProcBashTimedOutV1::err, "stderr", w::required));
  return d;
}

const w::Record<ProcBashCancelledV1>& describe(w::tag_t<ProcBashCancelledV1>) {
  static const auto& d = *new auto(w::Record<ProcBashCancelledV1>("ProcBashCancelledV1")
                            .field(&ProcBashCancelledV1::out, "stdout", w::required)
                            .field(&ProcBashCancelledV1::err, "stderr", w::required));
  return d;
}

namespace {
constexpr const char* kExitedDoc = "The command ran to completion; a non-zero exit is an outcome, not an error.";
constexpr const char* kTimedOutDoc =
    "The cap fired and the process group was killed outright (SIGKILL, no grace); the record holds the output "
    "captured up to the kill.";
constexpr const char* kCancelledDoc =
    "Cancelled by `operation.cancel` after it started (SIGTERM, a grace period in which output is still read, "
    "SIGKILL); the record includes what cleanup traps wrote during the grace.";
}  // namespace

// A result is told apart by its "variant" member, "exited", "timed_out" or "cancelled"; the v2
// union below uses the same three tags.
const w::Union<ProcBashResultV1>& describe(w::tag_t<ProcBashResultV1>) {
  static const auto& d = *new auto(w::Union<ProcBashResultV1>("ProcBashResultV1", "variant")
                            .doc({"Result of `proc.bash` v1: how the command ended, with the tail of each channel."})
                            .alt<ProcBashExitedV1>("exited", "Exited", "", {kExitedDoc})
                            .alt<ProcBashTimedOutV1>("timed_out", "TimedOut", "", {kTimedOutDoc})
                            .alt<ProcBashCancelledV1>("cancelled", "Cancelled", "", {kCancelledDoc}));
  return d;
}

// In v2 every alternative carries the single ring under "output" in place of the two per-channel
// tails.
const w::Record<ProcBashExitedV2>& describe(w::tag_t<ProcBashExitedV2>) {
  static const auto& d = *new auto(exit_code_field(w::Record<ProcBashExitedV2>("ProcBashExitedV2"), &ProcBashExitedV2::exit_code)
                            .field(&ProcBashExitedV2::output, "output", w::required));
  return d;
}

const w::Record<ProcBashTimedOutV2>& describe(w::tag_t<ProcBashTimedOutV2>) {
  static const auto& d = *new auto(w::Record<ProcBashTimedOutV2>("ProcBashTimedOutV2")
                            .field(&ProcBashTimedOutV2::after_secs, "after_secs", w::required, {kAfterSecsDoc})
                            .field(&ProcBashTimedOutV2::output, "output", w::required));
  return d;
}

const w::Record<ProcBashCancelledV2>& describe(w::tag_t<ProcBashCancelledV2>) {
  static const auto& d = *new auto(w::Record<ProcBashCancelledV2>("ProcBashCancelledV2")
                            .field(&ProcBashCancelledV2::output, "output", w::required));
  return d;
}

const w::Union<ProcBashResultV2>& describe(w::tag_t<ProcBashResultV2>) {
  static const auto& d = *new auto(
      w::Union<ProcBashResultV2>("ProcBashResultV2", "variant")
          .doc({"Result of `proc.bash` v2: how the command ended, with both channels in one ring in arrival order."})
          .alt<ProcBashExitedV2>("exited", "Exited", "", {kExitedDoc})
          .alt<ProcBashTimedOutV2>("timed_out", "TimedOut", "", {kTimedOutDoc})
          .alt<ProcBashCancelledV2>("cancelled", "Cancelled", "", {kCancelledDoc}));
  return d;
}

}  // namespace zorv::ops
