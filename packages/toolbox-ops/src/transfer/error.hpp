#pragma once
// The one failure type of everything that moves bytes between this machine
// and the gateway: the legs, the sync, fs.fetch, fs.store and the blob fetch.
// It is a value with its fields kept, so that callers can read a status
// (the blob fetch retries after 401/403) or map a variant to an error code;
// it becomes text only where it leaves the transfer code.
#include <cstdint>
#include <string>
#include <variant>

#include "credentials/credentials.hpp"
#include "fs/fsutil.hpp"
#include "http/client.hpp"

namespace zorv::transfer {

class TransferError {
 public:
  struct InvalidUrl {
    std::string url;     // the gateway-relative text exactly as given
    std::string reason;  // one of build_transfer_url's fixed reasons
  };
  struct InvalidHeader {};
  struct OpenFailed {
    std::string path;
    fs::IoError source;
  };
  struct CreateFailed {
    std::string path;
    fs::IoError source;
  };
  struct CreateDirsFailed {
    std::string path;
    fs::IoError source;
  };
  struct WriteFailed {
    std::string path;
    fs::IoError source;
  };
  struct Http {
    http::Error source;
  };
  struct HttpStatus {
    std::string what;  // "Upload" or "Download"
    uint16_t status = 0;
    std::string body;  // the whole response body, unshortened
  };
  struct Credential {
    credentials::CredentialError source;
  };
  struct DownloadTooLarge {
    uint64_t cap = 0;
    uint64_t read = 0;
  };
  struct BundleTooLarge {
    uint64_t size = 0;
    uint64_t max = 0;
  };
  struct SourceNotFound {
    std::string path;
  };
  struct WalkFailed {
    std::string path;
    fs::IoError source;
  };
  struct ManifestParse {
    std::string source;  // the JSON reader's text, position included
  };
  struct MissingMeta {};
  struct BundleTruncated {
    std::string detail;
  };
  struct TarBuild {
    fs::IoError source;
  };
  struct TarExtract {
    fs::IoError source;
  };
  struct TaskPanicked {
    std::string source;  // the runtime's text for the failed task
  };
  struct Cancelled {
    std::string what = "sync";  // what was cancelled, as the message names it
  };
  struct CancelledDuringApply {};

  // In declaration order; index() of the variant below.
  using Variant = std::variant<InvalidUrl, InvalidHeader, OpenFailed, CreateFailed, CreateDirsFailed, WriteFailed,
                               Http, HttpStatus, Credential, DownloadTooLarge, BundleTooLarge, SourceNotFound,
                               WalkFailed, ManifestParse, MissingMeta, BundleTruncated, TarBuild, TarExtract,
                               TaskPanicked, Cancelled, CancelledDuringApply>;

  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&>>>
  TransferError(V v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  // The status of an HttpStatus, 0 for every other variant.
  uint16_t http_status() const;

  // The display text that reaches the gateway and the agent verbatim.
  std::string message() const;

 private:
  Variant v_;
};

// "404 Not Found"; a code without a registered phrase reads
// "599 <unknown status code>".
std::string status_text(uint16_t status);

}  // namespace zorv::transfer
