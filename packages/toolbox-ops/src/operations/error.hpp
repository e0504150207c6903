#pragma once
// Failures of the machinery around an operation, as opposed to the domain
// outcomes an operation reports as variants of its result.
#include <string>
#include <string_view>

namespace zorv::ops {

enum class ErrorCode {
  InvalidInput,
  InternalError,
  IoError,
  ImageError,
  UploadError,
  DownloadError,
  ResultUndeliverable,
  SpawnFailed,
  Cancelled,
  UnknownOperation,
  WorkdirUnavailable,
};

// How the code is written wherever an error leaves the process.
std::string_view wire_name(ErrorCode code);

struct OperationError {
  OperationError() = default;
  // Messages quote paths, system and library texts, git's and peers'
  // answers: whatever bytes they hold, the message is UTF-8, each invalid
  // sequence shown as U+FFFD, so the answer that carries it can be written.
  OperationError(ErrorCode code, std::string message);

  ErrorCode code = ErrorCode::InternalError;
  std::string message;

  bool operator==(const OperationError&) const = default;
};

}  // namespace zorv::ops
