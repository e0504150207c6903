/*
 * Decides whether this machine is a laptop or a desktop, and makes one random version-4 UUID per
 * process. The form factor comes from running ioreg and then sysctl with a filtered environment,
 * and matching their output against model names. Each value is computed on first use and kept in a
 * heap-allocated static that is never destroyed, so returned references stay valid through exit.
 */
#include "protocol/registration.hpp"

#include <array>
#include <vector>

#include "platform/process.hpp"
#include "process/environment.hpp"
#include "process/user_command.hpp"
#include "platform/random.hpp"
#include "text/text.hpp"

namespace zorv::protocol {
namespace {

// Stdout of a command that ran and exited 0; nullopt otherwise. It gets
// the environment a command would, without the program's own secrets.
std::optional<std::string> successful_output(const std::vector<std::string>& argv) {
  // Only entries that split into a name and value, and whose name keeps_env_var accepts, are
  // passed to the child.
  const process::Environment ours = process::Environment::capture();
  std::vector<std::string> env;
  for (const std::string& entry : ours.entries()) {
    const auto split = process::split_entry(entry);
    if (split && process::keeps_env_var(split->first)) env.push_back(entry);
  }
  platform::CaptureResult r = platform::run_capture(argv, env);
  // A command that failed to start or exited nonzero yields nullopt, so the caller moves on to its
  // next probe.
  if (!r.started || r.exit_code != 0) return std::nullopt;
  return text::lossy_utf8(r.out);
}

}  // namespace

std::optional<std::string> classify_form_factor(std::string_view model) {
  // Checked before the desktop list, so any model text containing "MacBook" is a laptop.
  if (model.find("MacBook") != std::string_view::npos) return "laptop";
  static constexpr std::array<std::string_view, 7> desktops = {
      "Mac mini", "Macmini", "Mac Studio", "MacStudio", "iMac", "Mac Pro", "MacPro"};
  for (std::string_view d : desktops) {
    if (model.find(d) != std::string_view::npos) return "desktop";
  }
  return std::nullopt;
}

std::optional<std::string> probe_form_factor() {
  if (auto registry = successful_output({"ioreg", "-rd1", "-n", "product"})) {
    // Registry output that names no known model falls through to sysctl instead of ending the
    // probe.
    if (auto found = classify_form_factor(*registry)) return found;
  }
  if (auto model = successful_output({"sysctl", "-n", "hw.model"})) {
    return classify_form_factor(*model);
  }
  return std::nullopt;
}

const std::optional<std::string>& form_factor() {
  static const auto& value = *new std::optional<std::string>(probe_form_factor());
  return value;
}

std::string uuid_v4_from(const unsigned char bytes[16]) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    unsigned char b = bytes[i];
    // Forces the version nibble to 4, e.g. 0xA7 becomes 0x47.
    if (i == 6) b = static_cast<unsigned char>((b & 0x0f) | 0x40);
    // Forces the top two variant bits to 10, e.g. 0xFF becomes 0xBF.
    if (i == 8) b = static_cast<unsigned char>((b & 0x3f) | 0x80);
    // Dashes before bytes 4, 6, 8 and 10 give groups of 4, 2, 2, 2 and 6 bytes, which is
    // 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 0x0f]);
  }
  return s;
}

const std::string& process_instance_id() {
  static const std::string& id = *new std::string([] {
    unsigned char bytes[16];
    platform::fill_random(bytes, sizeof bytes);
    return uuid_v4_from(bytes);
  }());
  return id;
}

}  // namespace zorv::protocol
