#pragma once
// git.refs: the repository's branches, remote-tracking branches and tags,
// most recently committed first, with the checked-out branch.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/wire_types.hpp"
#include "operations/operation.hpp"

namespace zorv::git {

struct GitRefsInputV1 {
  std::string path;
  uint32_t limit = 500;
};
const wire::Record<GitRefsInputV1>& describe(wire::tag_t<GitRefsInputV1>);

enum class GitRefsKindV1 { LocalBranch, RemoteBranch, Tag };
const wire::StringEnum<GitRefsKindV1>& describe(wire::tag_t<GitRefsKindV1>);

struct GitRefsEntryV1 {
  std::string name;
  GitRefsKindV1 kind = GitRefsKindV1::Tag;
  std::string oid;
  std::string committed_at;
  bool operator==(const GitRefsEntryV1&) const = default;
};
const wire::Record<GitRefsEntryV1>& describe(wire::tag_t<GitRefsEntryV1>);

struct GitRefsV1 {
  std::string root;
  std::optional<std::string> head_branch;
  std::vector<GitRefsEntryV1> refs;
  bool truncated = false;
};
const wire::Record<GitRefsV1>& describe(wire::tag_t<GitRefsV1>);

struct GitRefsResultV1 : std::variant<GitRefsV1, GitNotARepoV1, GitUnavailableV1> {
  using Base = std::variant<GitRefsV1, GitNotARepoV1, GitUnavailableV1>;
  using Base::Base;
  GitRefsResultV1() : Base(GitRefsV1{}) {}
};
const wire::Union<GitRefsResultV1>& describe(wire::tag_t<GitRefsResultV1>);

// The for-each-ref format: one line per ref that peels to a commit (full
// name, object, creator date, NUL-separated), an empty one for the rest. A
// tag of a tag is listed with "^{}" behind its name and the tag it points
// at as its object: how many levels lie between it and a commit, if one
// does, takes git further runs to tell.
extern const std::string_view kRefsFormat;

// The lines of for-each-ref output (lossy text) in git's order, up to the
// first that is not a ref line: `malformed` when such a line ended them in
// an output that was not cut. A capped output's last line, cut short by the
// cap, is not one of them.
struct RefLine {
  std::string_view full;  // the full ref name
  std::string_view oid;   // for `peel`, the tag object its tag points at
  std::string_view date;
  bool peel = false;
};
struct RefLines {
  std::vector<RefLine> lines;
  bool malformed = false;
  bool capped = false;
};
RefLines read_ref_lines(std::string_view text, bool capped);

// What the tags that tags of tags point at peel to, by the tag's id: a
// commit, or none when the chain ends at a tree or a blob.
using PeeledTags = std::map<std::string, std::optional<std::string>, std::less<>>;

// The listing: at most `limit` entries, in git's order, a tag of a tag
// under the commit `peeled` has for it and left out without one;
// `truncated` when more followed or the output was capped. Fails on a line
// of the wrong shape in an output that was not cut.
struct RefsListing {
  std::vector<GitRefsEntryV1> refs;
  bool truncated = false;
};
Result<RefsListing, std::string> list_refs(const RefLines& lines, uint32_t limit, const PeeledTags& peeled);
Result<RefsListing, std::string> parse_refs(std::string_view text, uint32_t limit, bool capped);

struct GitRefsOperation {
  static constexpr std::string_view name = "git.refs";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = false;
  using Input = GitRefsInputV1;
  using Output = GitRefsResultV1;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx);
};

std::unique_ptr<ops::Operation> make_git_refs_operation();

}  // namespace zorv::git
