/*
 * Turns a TransferError into display text. message() visits the held alternative with an overload
 * set built from one lambda per alternative, and each lambda builds a sentence from that
 * alternative's fields. The whole result then goes through lossy_utf8_owned. Paths go through
 * shown() before they are joined in, and HttpStatus uses status_text and http_status.
 */
#include "transfer/error.hpp"

#include "text/text.hpp"

namespace zorv::transfer {
namespace {

// Paths are kept as raw bytes, so each one is made UTF-8 on its own before it is quoted.
std::string shown(const std::string& path) { return text::lossy_utf8(path); }

// Inherits every lambda and brings in each operator(), so std::visit calls the one whose parameter
// matches the held alternative; an alternative with no lambda fails to compile.
template <class... Fs>
struct TransferMessageVisitor : Fs... {
  using Fs::operator()...;
};
// Deduction guide: lets the brace list of lambdas deduce Fs, since lambda types cannot be named.
template <class... Fs>
TransferMessageVisitor(Fs...) -> TransferMessageVisitor<Fs...>;

}  // namespace

// For 404 this joins "404", a space and the registered phrase, giving "404 Not Found".
std::string status_text(uint16_t status) {
  std::string out = std::to_string(status);
  out += ' ';
  out += http::reason_phrase(status);
  return out;
}

uint16_t TransferError::http_status() const {
  // Null unless the variant holds HttpStatus, which makes every other alternative report 0.
  const auto* s = get_if<HttpStatus>();
  return s != nullptr ? s->status : 0;
}

std::string TransferError::message() const {
  using E = TransferError;
  // The text quotes I/O errors, HTTP bodies and client texts besides paths:
  // it goes out UTF-8 whatever they hold.
  return text::lossy_utf8_owned(std::visit(
      TransferMessageVisitor{
          [](const E::InvalidUrl& e) { return "Rejected transfer URL '" + e.url + "': " + e.reason; },
          [](const E::InvalidHeader&) { return std::string("Invalid header value: failed to parse header value"); },
          [](const E::OpenFailed& e) { return "Failed to open '" + shown(e.path) + "': " + e.source.to_string(); },
          [](const E::CreateFailed& e) {
            return "Failed to create '" + shown(e.path) + "': " + e.source.to_string();
          },
          [](const E::CreateDirsFailed& e) {
            return "Failed to create directories for '" + shown(e.path) + "': " + e.source.to_string();
          },
          [](const E::WriteFailed& e) {
            return "Failed to write to '" + shown(e.path) + "': " + e.source.to_string();
          },
          [](const E::Http& e) { return "HTTP request failed: " + e.source.message; },
          [](const E::HttpStatus& e) {
            // With what "Download" and status 404 this reads "Download failed with status 404 Not
            // Found: " followed by the whole body.
            return e.what + " failed with status " + status_text(e.status) + ": " + e.body;
          },
          [](const E::Credential& e) { return "no gateway credential: " + e.source.text(); },
          [](const E::DownloadTooLarge& e) {
            // With cap 100 and read 101 this reads "Download exceeded 100-byte cap (read at least
            // 101 bytes)".
            return "Download exceeded " + std::to_string(e.cap) + "-byte cap (read at least " +
                   std::to_string(e.read) + " bytes)";
          },
          [](const E::BundleTooLarge& e) {
            return "Sync bundle " + std::to_string(e.size) + " bytes exceeds upload cap of " +
                   std::to_string(e.max) + " bytes";
          },
          [](const E::SourceNotFound& e) { return "Source path not found: " + shown(e.path); },
          [](const E::WalkFailed& e) { return "Failed to walk '" + shown(e.path) + "': " + e.source.to_string(); },
          [](const E::ManifestParse& e) { return "Failed to parse sync manifest: " + e.source; },
          [](const E::MissingMeta&) { return std::string("Sync bundle missing control metadata"); },
          [](const E::BundleTruncated& e) { return "Sync bundle truncated: " + e.detail; },
          [](const E::TarBuild& e) { return "Failed to build tar archive: " + e.source.to_string(); },
          [](const E::TarExtract& e) { return "Failed to extract tar archive: " + e.source.to_string(); },
          [](const E::TaskPanicked& e) { return "Background task panicked: " + e.source; },
          [](const E::Cancelled& e) {
            // what defaults to "sync", which gives "sync was cancelled".
            std::string text = e.what;
            text += " was cancelled";
            return text;
          },
          [](const E::CancelledDuringApply&) {
            return std::string(
                "sync was cancelled while the bundle was being applied; the destination tree may be partially "
                "updated");
          },
      },
      v_));
}

}  // namespace zorv::transfer
