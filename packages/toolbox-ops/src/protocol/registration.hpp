#pragma once
// Process-wide values the gateway registration reports about this machine and
// this run of the server.
#include <optional>
#include <string>
#include <string_view>

namespace zorv::protocol {

// "laptop" or "desktop" from a hardware model text, e.g. "MacBookPro18,3" or
// "Macmini9,1"; nullopt when the model does not say (e.g. "Mac14,3").
std::optional<std::string> classify_form_factor(std::string_view model);

// Asks the system afresh: the I/O registry first, then the hw.model sysctl.
std::optional<std::string> probe_form_factor();

// probe_form_factor(), run at most once per process.
const std::optional<std::string>& form_factor();

// A version-4 UUID text (lowercase 8-4-4-4-12) made from 16 random bytes; the
// version and variant bits are forced, the rest is taken as given.
std::string uuid_v4_from(const unsigned char bytes[16]);

// A fresh random UUID, fixed for the lifetime of the process.
const std::string& process_instance_id();

}  // namespace zorv::protocol
