// fs.read: window rules, outcomes, decoding and schemas.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fs/read.hpp"
#include "operations/operation.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;

// Builds the context every read here runs under: the scratch root as workdir, an optional home
// that `~/` paths expand against, a fresh output sink and detach signal, and the given
// cancellation token, which by default is not cancelled.
ops::OperationContext make_context(std::string workdir, std::optional<std::string> home = std::nullopt,
                                   rt::CancellationToken cancel = {}) {
  return ops::OperationContext{std::move(workdir),  std::move(home),
                               std::nullopt,        ops::OutputSink(ops::SessionFrames(), "inv"),
                               ops::DetachSignal(), std::move(cancel)};
}

class FsRead : public zorv::testing::ScratchDir {
 protected:
  // The token depends on the file's current state (it changes after a rewrite further down), so
  // the expected token must be minted after the file's last write.
  std::string token_of(const std::string& rel) const { return mint_read_token(at(rel)).value().value; }

  // The outcome of the body as JSON: the result, or {"error": "code: message"}.
  json read(json input, int version = 4, std::optional<std::string> home = std::nullopt) const {
    // Decoding uses the same FsReadInputV3 rules as the operation. A decode failure comes back as
    // the bare message, while failures of the read itself carry a `code: message` prefix.
    auto decoded = ops::parse_input<FsReadInputV3>(input, "fs.read");
    if (!decoded) return json{{"error", decoded.error().message}};
    auto ctx = make_context(root_, std::move(home));
    // Calls the window reader directly, bypassing the operation runner. Cancellation, positional
    // input and key order are therefore only exercised by FsReadRunner.
    auto out = read_text_window(*decoded, ctx);
    if (!out) return json{{"error", std::string(ops::wire_name(out.error().code)) + ": " + out.error().message}};
    // Version 3 results pass through to_v3 before encoding. That is how the missing and not-a-file
    // cases lose their `path` member.
    return version == 3 ? wire::encode(to_v3(std::move(out).value())) : wire::encode(*out);
  }

  // A window without the members every window shares, for tables.
  json window(const std::string& rel, json input) const {
    input["path"] = rel;
    json out = read(std::move(input));
    if (out.contains("path")) {
      EXPECT_EQ(out["path"], at(rel));
      out.erase("path");
    }
    if (out.contains("read_token")) {
      EXPECT_EQ(out["read_token"], token_of(rel));
      out.erase("read_token");
    }
    return out;
  }
};

// start_line, byte_capped_at and next_byte_offset take json so a case can pass null. Windows
// opened by byte_offset report no start_line, except at offset 0.
json text(const char* content, uint32_t lines, json start_line, uint64_t start_byte, bool line_truncated,
          json byte_capped_at, json next_byte_offset) {
  return json{{"variant", "text"},        {"content", content},
              {"lines", lines},           {"start_line", start_line},
              {"start_byte", start_byte}, {"line_truncated", line_truncated},
              {"byte_capped_at", byte_capped_at}, {"next_byte_offset", next_byte_offset}};
}

// Tail results have no start_line or line_truncated, so this builder leaves both out.
json tail(const char* content, uint32_t lines, uint64_t start_byte, json byte_capped_at, json next_byte_offset) {
  return json{{"variant", "tail"},
              {"content", content},
              {"lines", lines},
              {"start_byte", start_byte},
              {"byte_capped_at", byte_capped_at},
              {"next_byte_offset", next_byte_offset}};
}

// `what` labels the case in failure traces. `expected` is compared after window() has removed
// `path` and `read_token`.
struct WindowCase {
  const char* what;
  std::string file;
  json input;
  json expected;
};

TEST_F(FsRead, ForwardWindows) {
  const json null;
  // Some traced examples. max_lines 2 on `a\nb\nc\n` stops after `b\n`, so resume is at 4 and
  // line_truncated is true; with exactly two lines left it stays false. A cap of 7 on
  // `abcd\nefgh\n` cuts `efgh`, which is dropped, giving `abcd`, byte_capped_at 7 and resume at 5.
  // With line_offset 2 and cap 9 on `aaaa\nbb\ncccc\n`, the skipped `aaaa\n` uses 5 bytes and
  // `bb\n` ends at 8. Invalid UTF-8 sequences come back replaced.
  const std::vector<WindowCase> cases = {
      {"whole file", "a\nb\nc\n", json::object(), text("a\nb\nc", 3, 1, 0, false, null, null)},
      {"max_lines stops with a resume point", "a\nb\nc\n", {{"max_lines", 2}}, text("a\nb", 2, 1, 0, true, null, 4)},
      {"resume by byte offset", "a\nb\nc\n", {{"byte_offset", 4}}, text("c", 1, null, 4, false, null, null)},
      {"byte offset 0 knows its line", "a\nb\nc\n", {{"byte_offset", 0}}, text("a\nb\nc", 3, 1, 0, false, null, null)},
      {"byte offset past the end", "a\nb\nc\n", {{"byte_offset", 100}}, text("", 0, null, 6, false, null, null)},
      {"line offset 0 is line 1", "a\nb\nc\n", {{"line_offset", 0}}, text("a\nb\nc", 3, 1, 0, false, null, null)},
      {"line offset 2", "a\nb\nc\n", {{"line_offset", 2}, {"max_lines", 1}}, text("b", 1, 2, 0, true, null, 4)},
      {"line offset past the end", "a\nb\nc\n", {{"line_offset", 10}}, text("", 0, 10, 0, false, null, null)},
      {"exactly max_lines left", "a\nb\n", {{"max_lines", 2}}, text("a\nb", 2, 1, 0, false, null, null)},
      {"max_lines 0", "a\nb\n", {{"max_lines", 0}}, text("", 0, 1, 0, true, null, null)},
      {"crlf", "a\r\nb\r\n", json::object(), text("a\nb", 2, 1, 0, false, null, null)},
      {"one cr only", "a\r\r\n", json::object(), text("a\r", 1, 1, 0, false, null, null)},
      {"final cr without lf is kept", "a\r\nb\r", json::object(), text("a\nb\r", 2, 1, 0, false, null, null)},
      {"empty last line", "a\n\n", json::object(), text("a\n", 2, 1, 0, false, null, null)},
      {"no final lf", "a\nb", json::object(), text("a\nb", 2, 1, 0, false, null, null)},
      {"empty file", "", json::object(), text("", 0, 1, 0, false, null, null)},
      {"cap drops the cut line", "abcd\nefgh\n", {{"max_bytes", 7}}, text("abcd", 1, 1, 0, false, 7, 5)},
      {"cap on a line boundary", "ab\ncd\nef\n", {{"max_bytes", 6}}, text("ab\ncd", 2, 1, 0, false, 6, 6)},
      {"cap keeps a lone partial line", "abcdef\n", {{"max_bytes", 3}}, text("abc", 1, 1, 0, false, 3, 3)},
      {"mid-line resume", "abcdef\n", {{"byte_offset", 3}, {"max_bytes", 3}}, text("def", 1, null, 3, false, 3, 6)},
      {"last bit", "abcdef\n", {{"byte_offset", 6}, {"max_bytes", 3}}, text("", 1, null, 6, false, null, null)},
      {"skipped lines use the cap", "aaaa\nbbbb\ncccc\n", {{"line_offset", 3}, {"max_bytes", 8}},
       text("", 0, 3, 0, false, 8, null)},
      {"cap counts skipped lines", "aaaa\nbb\ncccc\n", {{"line_offset", 2}, {"max_bytes", 9}},
       text("bb", 1, 2, 0, false, 9, 8)},
      {"max_bytes 0", "abc\n", {{"max_bytes", 0}}, text("", 0, 1, 0, false, 0, null)},
      {"max_bytes equal to the size", "abc\n", {{"max_bytes", 4}}, text("abc", 1, 1, 0, false, null, null)},
      {"max_lines stop reports no cap", "a\nb\nc\n", {{"max_lines", 1}, {"max_bytes", 3}}, text("a", 1, 1, 0, true, null, 2)},
      {"invalid utf-8", "a\xFF" "b\n\xE2\x82\n", json::object(),
       text("a\xEF\xBF\xBD" "b\n\xEF\xBF\xBD", 2, 1, 0, false, null, null)},
  };
  // The same file name is rewritten for each case, and SCOPED_TRACE tags any failure with the case
  // label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("f", c.file);
    EXPECT_EQ(window("f", c.input), c.expected);
  }
}

TEST_F(FsRead, TailWindows) {
  const json null;
  // A negative line_offset asks for the last N lines. On `a\nb\nc\n`, -2 starts at byte 2; adding
  // max_lines 1 returns `b` and resumes at 4. -10 and INT64_MIN both clamp to the whole file from
  // byte 0. Unlike forward reads, a cap that lands inside a line keeps the partial line: a cap of
  // 7 on `aaaa\nbbbb\n` starts at byte 3 and returns `a\nbbbb`.
  const std::vector<WindowCase> cases = {
      {"last two", "a\nb\nc\n", {{"line_offset", -2}}, tail("b\nc", 2, 2, null, null)},
      {"first of the last two", "a\nb\nc\n", {{"line_offset", -2}, {"max_lines", 1}}, tail("b", 1, 2, null, 4)},
      {"more than there are", "a\nb\nc\n", {{"line_offset", -10}}, tail("a\nb\nc", 3, 0, null, null)},
      {"most negative", "a\nb\n", {{"line_offset", INT64_MIN}}, tail("a\nb", 2, 0, null, null)},
      {"no final lf", "a\nb", {{"line_offset", -1}}, tail("b", 1, 2, null, null)},
      {"cr stripped from every line", "a\r\nb\r", {{"line_offset", -2}}, tail("a\nb", 2, 0, null, null)},
      {"empty last line", "a\n\n", {{"line_offset", -1}}, tail("", 1, 2, null, null)},
      {"empty file", "", {{"line_offset", -3}}, tail("", 0, 0, null, null)},
      {"cap stops inside a line", "aaaa\nbbbb\n", {{"line_offset", -5}, {"max_bytes", 7}},
       tail("a\nbbbb", 2, 3, 7, null)},
      {"cap holds exactly the file", "ab\ncd\n", {{"line_offset", -5}, {"max_bytes", 6}}, tail("ab\ncd", 2, 0, null, null)},
      {"max_bytes 0", "ab\n", {{"line_offset", -1}, {"max_bytes", 0}}, tail("", 0, 3, 0, null)},
      {"max_lines 0", "a\nb\n", {{"line_offset", -1}, {"max_lines", 0}}, tail("", 0, 4, null, 2)},
      {"invalid utf-8", "x\n\xC3(\n", {{"line_offset", -1}}, tail("\xEF\xBF\xBD(", 1, 2, null, null)},
  };
  // put() overwrites the file before each case, so the cases do not depend on one another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("f", c.file);
    EXPECT_EQ(window("f", c.input), c.expected);
  }
}

TEST_F(FsRead, TailAcrossChunks) {
  // Lines longer than one backward chunk, and more lines than asked for.
  std::string big;
  // Five lines of 30001 bytes each, so the last three start at 2 * 30001 = 60002.
  for (int i = 0; i < 5; ++i) big += std::string(30000, static_cast<char>('a' + i)) + "\n";
  put("f", big);
  json out = window("f", {{"line_offset", -3}});
  EXPECT_EQ(out["content"], std::string(30000, 'c') + "\n" + std::string(30000, 'd') + "\n" + std::string(30000, 'e'));
  EXPECT_EQ(out["start_byte"], 2 * 30001);
  EXPECT_EQ(out["next_byte_offset"], nullptr);

  // A single line wider than the cap: its end comes back.
  put("wide", std::string(100000, 'w') + "x\n");
  out = window("wide", {{"line_offset", -1}, {"max_bytes", 70000}});
  EXPECT_EQ(out["content"], std::string(69998, 'w') + "x");
  EXPECT_EQ(out["start_byte"], 100002 - 70000);
  EXPECT_EQ(out["byte_capped_at"], 70000);
}

TEST_F(FsRead, WindowsTileAcrossTheWholeFile) {
  std::string file;
  // Every seventh line ends in CRLF, so the chained windows must also strip CR across window
  // boundaries.
  for (int i = 0; i < 3000; ++i) file += "line " + std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
  put("f", file);
  std::string joined;
  json input{{"max_bytes", 1000}};
  int windows = 0;
  for (;;) {
    json out = window("f", input);
    ASSERT_EQ(out["variant"], "text");
    // Each window's content drops its final newline, so one is put back between windows. A window
    // that read no lines adds nothing.
    if (!joined.empty() && out["lines"] != 0) joined += "\n";
    joined += out["content"].get<std::string>();
    ++windows;
    if (out["next_byte_offset"].is_null()) break;
    // Each following window starts exactly at the previous window's next_byte_offset. The loop
    // ends when that offset is null.
    input = {{"max_bytes", 1000}, {"byte_offset", out["next_byte_offset"]}};
  }
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    if (i) expected += '\n';
    expected += "line ";
    expected += std::to_string(i);
  }
  EXPECT_EQ(joined, expected);
  // The file is far larger than 1000 bytes, so more than 20 windows proves the cap really split it
  // rather than one window covering everything.
  EXPECT_GT(windows, 20);
}

TEST_F(FsRead, CapIsClampedTo8MiB) {
  // Each line is exactly 1024 bytes, so 9 * 1024 of them make a 9 MiB file.
  std::string line(1023, 'x');
  line += '\n';
  {
    std::ofstream out(at("big"), std::ios::binary);
    for (int i = 0; i < 9 * 1024; ++i) out << line;
  }
  // The requested 100 MB cap is clamped to 8388608 bytes, which holds exactly 8192 whole lines.
  // The next window resumes at that same offset.
  json out = window("big", {{"max_bytes", 100'000'000}});
  EXPECT_EQ(out["byte_capped_at"], 8388608);
  EXPECT_EQ(out["lines"], 8192);
  EXPECT_EQ(out["next_byte_offset"], 8388608);
  // Even an unbounded cap on a tail read returns just the last line, without its newline.
  out = window("big", {{"line_offset", -1}, {"max_bytes", UINT64_MAX}});
  EXPECT_EQ(out["content"], std::string(1023, 'x'));
}

// The sniffed head is reused as the window's first buffer; force_text skips
// the sniff and reads every byte itself, so both must give the same window,
// whether the cap falls inside the head, just past it, or not at all.
TEST_F(FsRead, SniffedHeadGivesTheSameWindowAsAFreshRead) {
  std::string text;
  // Line lengths cycle from 0 to 150 with changing letters until the file passes 20000 bytes, so
  // the caps in the cases land at varied points within lines.
  for (int i = 0; text.size() < 20000; ++i) text += std::string(static_cast<size_t>(i % 151), 'a' + i % 26) + "\n";
  put("lines.txt", text);
  const json cases[] = {
      json::object(),          {{"max_bytes", 10}},     {{"max_bytes", 8191}},  {{"max_bytes", 8193}},
      {{"line_offset", 90}},   {{"byte_offset", 0}},    {{"max_lines", 3}},     {{"max_bytes", 0}},
  };
  for (const json& input : cases) {
    SCOPED_TRACE(input.dump());
    json sniffed = window("lines.txt", input);
    json forced = input;
    forced["force_text"] = true;
    EXPECT_EQ(sniffed, window("lines.txt", forced));
    // Confirms both reads were text, so the equality is not just two matching binary refusals.
    EXPECT_EQ(sniffed["variant"], "text");
  }
}

TEST_F(FsRead, BinaryFilesAreRefusedWithTheirMetadata) {
  // The bytes include NULs and a PNG signature, which should produce a binary refusal with a mime
  // guess.
  const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\xFF\n"s;
  put("img.txt", png);
  // The expected mtime_ns comes from stat on the same file through mtime_nanos.
  struct stat st {};
  ASSERT_EQ(::stat(at("img.txt").c_str(), &st), 0);
  EXPECT_EQ(read({{"path", "img.txt"}}),
            (json{{"variant", "binary"},
                  {"path", at("img.txt")},
                  {"size_bytes", png.size()},
                  {"mtime_ns", *mtime_nanos(st)},
                  {"mime_guess", "image/png"},
                  {"read_token", token_of("img.txt")}}));

  json forced = read({{"path", "img.txt"}, {"force_text", true}});
  EXPECT_EQ(forced["variant"], "text");
  // With force_text the CRLF becomes `\n`, the lone CR before IHDR is kept, invalid bytes are
  // replaced, and the three `\n` give three lines.
  EXPECT_EQ(forced["content"], "\xEF\xBF\xBDPNG\n\x1A\n"s + "\0\0\0\rIHDR\xEF\xBF\xBD"s);
  EXPECT_EQ(forced["lines"], 3);

  // UTF-16 with a BOM is refused as binary with no mime guess, but force_text still reads it as
  // text.
  put("utf16.txt", "\xFF\xFEh\0i\0\n\0"s);
  json utf16 = read({{"path", "utf16.txt"}});
  EXPECT_EQ(utf16["variant"], "binary");
  EXPECT_EQ(utf16["mime_guess"], nullptr);
  EXPECT_EQ(read({{"path", "utf16.txt"}, {"force_text", true}})["variant"], "text");

  // A pre-1970 binary file has neither time nor token.
  const struct timespec old[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("img.txt").c_str(), old, 0), 0);
  json ancient = read({{"path", "img.txt"}});
  EXPECT_EQ(ancient["mtime_ns"], nullptr);
  EXPECT_EQ(ancient["read_token"], nullptr);
}

TEST_F(FsRead, KnownTokenGivesUnchangedUntilTheFileChanges) {
  put("a.txt", "one\n");
  put("b.bin", "\0\x01"s);
  for (const char* name : {"a.txt", "b.bin"}) {
    // A matching known_read_token gives `unchanged` for text and binary files alike, echoing the
    // same token back.
    const std::string token = token_of(name);
    EXPECT_EQ(read({{"path", name}, {"known_read_token", token}}),
              (json{{"variant", "unchanged"}, {"path", at(name)}, {"read_token", token}}));
  }

  const std::string old_token = token_of("a.txt");
  // Rewriting the file makes the old token stale, so a full text read comes back with a new token.
  ASSERT_TRUE(write_atomic(at("a.txt"), "two\n"));
  json fresh = read({{"path", "a.txt"}, {"known_read_token", old_token}});
  EXPECT_EQ(fresh["variant"], "text");
  EXPECT_EQ(fresh["content"], "two");
  EXPECT_EQ(fresh["read_token"], token_of("a.txt"));
  EXPECT_NE(fresh["read_token"], old_token);

  // A malformed known token is not an error; the file is simply read in full.
  EXPECT_EQ(read({{"path", "a.txt"}, {"known_read_token", "not-a-token"}})["variant"], "text");

  // Without a token a file can never be unchanged.
  const struct timespec old[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("a.txt").c_str(), old, 0), 0);
  // Once the file has a pre-epoch mtime it has no token to match, so any supplied token still
  // yields a full text read with a null read_token.
  json tokenless = read({{"path", "a.txt"}, {"known_read_token", "0:4:0"}});
  EXPECT_EQ(tokenless["variant"], "text");
  EXPECT_EQ(tokenless["read_token"], nullptr);
}

TEST_F(FsRead, MissingAndNonRegularPaths) {
  sfs::create_directory(at("dir"));
  sfs::create_symlink(at("nowhere"), at("dangling"));
  sfs::create_symlink(at("dir"), at("dirlink"));
  put("file", "x");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);

  // Each case shows its outcome. A dangling link, a path below a regular file and a path
  // containing a NUL are all not_found. A directory, a symlink to one and a FIFO are not_a_file.
  const std::pair<std::string, const char*> cases[] = {
      {"missing", "not_found"},    {"dangling", "not_found"},   {"file/below", "not_found"},
      {"fi\0le"s, "not_found"},    {"dir", "not_a_file"},      {"dirlink", "not_a_file"},
      {"fifo", "not_a_file"},
  };
  for (const auto& [rel, variant] : cases) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(read({{"path", rel}}, 4), (json{{"variant", variant}, {"path", at(rel)}}));
    // Version 3 reports these outcomes without `path`.
    EXPECT_EQ(read({{"path", rel}}, 3), (json{{"variant", variant}}));
  }
  // A NUL byte in the path is shown as it is.
  EXPECT_EQ(read({{"path", "fi\0le"s}}).dump(), R"({"path":")" + at("fi") + R"(\u0000le","variant":"not_found"})");
}

TEST_F(FsRead, PathsAreResolvedAgainstWorkdirAndHome) {
  sfs::create_directory(at("home"));
  std::ofstream(at("home/notes"), std::ios::binary) << "in home\n";
  put("local", "in workdir\n");
  // With a home set, `~/` expands against it. An absolute path is used as given.
  EXPECT_EQ(read({{"path", "~/notes"}}, 4, at("home"))["content"], "in home");
  EXPECT_EQ(read({{"path", at("local")}})["content"], "in workdir");
  // `..` is not collapsed in the reported path.
  EXPECT_EQ(read({{"path", "home/../local"}})["path"], at("home/../local"));
  EXPECT_EQ(read({{"path", "~/notes"}})["path"], at("~/notes"));  // no home: joined as it is
}

TEST_F(FsRead, ErrorsOfTheMachinery) {
  // The two offsets are rejected before any lookup, so a missing file still yields invalid_input.
  EXPECT_EQ(read({{"path", "missing"}, {"line_offset", 1}, {"byte_offset", 0}}),
            (json{{"error", "invalid_input: line_offset and byte_offset are mutually exclusive"}}));

  put("secret", "x\n");
  ASSERT_EQ(::chmod(at("secret").c_str(), 0600), 0);
  const std::string secret = at("secret");
  for (bool force : {false, true}) {
    // Reading a 0600 file as an unprivileged user must fail with the same io_error whether or not
    // the binary sniff runs. The test is skipped when no such user is available.
    const auto got = zorv::testing::as_nobody([&] { return read({{"path", "secret"}, {"force_text", force}}).dump(); });
    if (!got) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
    EXPECT_EQ(json::parse(*got),
              (json{{"error", "io_error: Failed to read " + secret + ": Permission denied (os error 13)"}}))
        << (force ? "forced" : "sniffed");
  }
}

// ---------------------------------------------------------------- through the runner

class FsReadRunner : public FsRead {
 protected:
  // Runs the operation through the runtime with a fresh context. It returns either the JSON dump
  // or `code: message`, so key order and error codes can be compared as strings.
  std::string execute(const ops::Operation& op, json input, rt::CancellationToken cancel = {}) {
    auto out = runtime_.block_on(op.execute(std::move(input), make_context(root_, std::nullopt, cancel)));
    if (out) return out->dump();
    return std::string(ops::wire_name(out.error().code)) + ": " + out.error().message;
  }
  rt::Runtime runtime_{2};
};

TEST_F(FsReadRunner, DecodingCancellationAndKeyOrder) {
  auto v3 = make_fs_read_v3_operation();
  auto v4 = make_fs_read_v4_operation();
  EXPECT_EQ(v3->name(), "fs.read");
  EXPECT_EQ(v3->version(), 3u);
  EXPECT_EQ(v4->version(), 4u);
  EXPECT_FALSE(v4->needs_gateway_http());

  put("f", "a\nb\n");
  const std::string token = token_of("f");
  // The unknown input field is ignored, and the dump lists keys alphabetically.
  EXPECT_EQ(execute(*v4, {{"path", "f"}, {"unknown", 1}}),
            R"({"byte_capped_at":null,"content":"a\nb","line_truncated":false,"lines":2,"next_byte_offset":null,"path":")" +
                at("f") + R"(","read_token":")" + token + R"(","start_byte":0,"start_line":1,"variant":"text"})");
  // Version 3 also accepts a seven-element array. Here the -1 in second position yields a tail of
  // the last line, starting at byte 2.
  EXPECT_EQ(execute(*v3, json::array({"f", -1, nullptr, nullptr, nullptr, false, nullptr})),
            R"({"byte_capped_at":null,"content":"b","lines":1,"next_byte_offset":null,"path":")" + at("f") +
                R"(","read_token":")" + token + R"(","start_byte":2,"variant":"tail"})");
  EXPECT_EQ(execute(*v3, {{"path", "missing"}}), R"({"variant":"not_found"})");

  // Arrays must have exactly seven elements. Negative byte_offset, max_lines above 2^32 - 1, and
  // null or mistyped flags are refused with decoder messages under the `invalid fs.read input:`
  // prefix.
  const std::pair<json, std::string> refused[] = {
      {nullptr, "invalid type: null, expected struct FsReadInputV3"},
      {json::object(), "missing field `path`"},
      {json::array({"f", nullptr, nullptr, nullptr, nullptr, false}),
       "invalid length 6, expected struct FsReadInputV3 with 7 elements"},
      {json::array({"f", nullptr, nullptr, nullptr, nullptr, false, nullptr, 1}),
       "invalid length 8, expected fewer elements in array"},
      {{{"path", "f"}, {"byte_offset", -1}}, "invalid value: integer `-1`, expected u64"},
      {{{"path", "f"}, {"max_lines", 4294967296}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"path", "f"}, {"force_text", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"path", "f"}, {"known_read_token", 5}}, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [input, why] : refused) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(execute(*v4, input), "invalid_input: invalid fs.read input: " + why);
  }

  // A token cancelled before execution stops the read before it starts.
  rt::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(execute(*v3, {{"path", "f"}}, cancelled), "cancelled: fs.read was cancelled before it started");
}

// ---------------------------------------------------------------- schemas

TEST(FsReadSchema, InputIsSharedAndResultsDifferByVersion) {
  auto v3 = make_fs_read_v3_operation()->schema();
  auto v4 = make_fs_read_v4_operation()->schema();
  // Both versions share one input schema; only the result schemas differ.
  EXPECT_EQ(v3.input, v4.input);
  const json& in = v4.input;
  EXPECT_EQ(in["title"], "FsReadInputV3");
  EXPECT_EQ(in["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(in["required"], json::array({"path"}));
  const json& p = in["properties"];
  EXPECT_EQ(p["line_offset"]["type"], json::array({"integer", "null"}));
  EXPECT_EQ(p["line_offset"]["format"], "int64");
  EXPECT_EQ(p["byte_offset"]["minimum"], 0);
  EXPECT_EQ(p["max_bytes"]["minimum"], 1);
  EXPECT_EQ(p["max_lines"]["format"], "uint32");
  EXPECT_EQ(p["force_text"]["default"], false);
  EXPECT_EQ(p["force_text"]["type"], "boolean");
  EXPECT_EQ(p["force_text"]["description"],
            "Skip the binary sniff and read as lossy-UTF-8 text regardless —\n"
            "exactly v1 behavior. The caller's explicit \"give me the utf-8\n"
            "view anyway\": the escape hatch for the sniff's false positives\n"
            "(UTF-16 text contains null bytes) and hexdump-ish use.");
  EXPECT_EQ(p["known_read_token"]["anyOf"], json::parse(R"([{"$ref":"#/$defs/ReadToken"},{"type":"null"}])"));
  EXPECT_TRUE(in["$defs"].contains("ReadToken"));

  EXPECT_EQ(v3.result["title"], "FsReadResultV3");
  EXPECT_EQ(v4.result["title"], "FsReadResultV4");
  // Collects each alternative's title, using `-` when an alternative has none.
  auto titles = [](const json& doc) {
    std::vector<std::string> out;
    for (const auto& alt : doc["oneOf"]) out.push_back(alt.value("title", "-"));
    return out;
  };
  // In version 3 the text, tail and binary alternatives carry no title.
  EXPECT_EQ(titles(v3.result), (std::vector<std::string>{"-", "-", "-", "FsReadUnchangedV1", "FsReadNotFoundV1",
                                                         "FsReadNotAFileV1"}));
  EXPECT_EQ(titles(v4.result), (std::vector<std::string>{"FsReadTextV3", "FsReadTailV3", "FsReadBinaryV3",
                                                         "FsReadUnchangedV1", "FsPathNotFoundV1",
                                                         "FsReadNotAFileV2"}));

  const json& text4 = v4.result["oneOf"][0];
  EXPECT_EQ(text4["required"],
            json::array({"variant", "path", "content", "lines", "start_byte", "line_truncated"}));
  EXPECT_EQ(text4["properties"]["start_line"]["minimum"], 1);
  EXPECT_EQ(text4["properties"]["start_line"]["type"], json::array({"integer", "null"}));
  EXPECT_EQ(text4["properties"]["variant"], json::parse(R"({"type":"string","const":"text"})"));

  // Index 4 is the not-found alternative: version 4 requires `path`, while version 3 has no `path`
  // property.
  const json& missing4 = v4.result["oneOf"][4];
  EXPECT_EQ(missing4["required"], json::array({"variant", "path"}));
  EXPECT_EQ(missing4["description"], "Nothing exists at `path` (resolved).");
  const json& missing3 = v3.result["oneOf"][4];
  EXPECT_FALSE(missing3["properties"].contains("path"));
  EXPECT_EQ(missing3["description"], "`path` does not exist.");

  // The unchanged alternative requires the token and refers to the shared ReadToken definition.
  const json& unchanged = v4.result["oneOf"][3];
  EXPECT_EQ(unchanged["required"], json::array({"variant", "path", "read_token"}));
  EXPECT_EQ(unchanged["properties"]["read_token"], json::parse(R"({"$ref":"#/$defs/ReadToken"})"));
}

}  // namespace
}  // namespace zorv::fs
