/*
 * Describes the wire shape of fs.mkdir and runs it. The path is resolved against the workdir and
 * home, its ancestors are created through create_dir_all_at, and the last name is made with one
 * mkdir. That mkdir's outcome picks the created or already_exists variant; any other failure
 * becomes an operation error.
 */
#include "fs/mkdir.hpp"

#include "fs/dir_handle.hpp"

namespace zorv::fs {

namespace w = wire;

// Each describe() builds its schema once, on the first call, and never destroys it, so the
// returned reference stays valid even during static destruction.
const w::Record<FsMkdirInputV1>& describe(w::tag_t<FsMkdirInputV1>) {
  static const auto& d = *new auto(w::Record<FsMkdirInputV1>("FsMkdirInputV1")
                            .doc({"Input for the `fs.mkdir` operation."})
                            .field(&FsMkdirInputV1::path, "path", w::required,
                                   {"Directory to create, relative to the operation workdir. Parent",
                                    "directories are created as needed."}));
  return d;
}

const w::Record<FsMkdirCreated>& describe(w::tag_t<FsMkdirCreated>) {
  static const auto& d = *new auto(w::Record<FsMkdirCreated>("FsMkdirCreated")
                            .field(&FsMkdirCreated::path, "path", w::required, {"Resolved absolute path."}));
  return d;
}

const w::Union<FsMkdirResultV1>& describe(w::tag_t<FsMkdirResultV1>) {
  static const auto& d = *new auto(w::Union<FsMkdirResultV1>("FsMkdirResultV1", "variant")
                            .doc({"Result of `fs.mkdir` — a union tagged by `variant`."})
                            .alt<FsMkdirCreated>("created", "Created", "", {"The directory was created."})
                            .unit<FsMkdirAlreadyExists>("already_exists", "AlreadyExists", "",
                                                        {"`path` already exists — as a directory, file, or link."}));
  return d;
}

Result<FsMkdirResultV1, ops::OperationError> FsMkdirOperation::run(FsMkdirInputV1 in, ops::OperationContext& ctx) {
  const std::string path = resolve_path(in.path, ctx.workdir, ctx.home);
  // One plain mkdir: whatever occupies the name, a dangling link included,
  // makes it "already exists". It is made in the directory the ancestors'
  // creation ended in, not in whatever the path names by then.
  Result<Unit, IoError> made = Unit{};
  // parent() gives none only for "/" and "", and those go straight to mkdir_path.
  if (auto dir = parent(path)) {
    auto held = create_dir_all_at(*dir);
    if (!held) return Err(io_error("Failed to create " + path_text(*dir), held.error()));
    // With a held parent, the piece after the final '/' is made relative to that handle: for
    // "/w/a/b" the ancestors "/w/a" are created and then "b" is made inside them. When
    // Place::ends_in_name rejects the path, the whole path goes to mkdir_path instead.
    made = Place::ends_in_name(path) ? held->make_dir(path.substr(path.rfind('/') + 1)) : mkdir_path(path, 0777);
  } else {
    made = mkdir_path(path, 0777);
  }
  if (made) return FsMkdirResultV1(FsMkdirCreated{path_text(path)});
  if (made.error().kind() == IoErrorKind::AlreadyExists) return FsMkdirResultV1(FsMkdirAlreadyExists{});
  return Err(io_error("Failed to create directory", made.error()));
}

std::unique_ptr<ops::Operation> make_fs_mkdir_operation() {
  return std::make_unique<ops::BlockingOperation<FsMkdirOperation>>();
}

}  // namespace zorv::fs
