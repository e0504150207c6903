// Our JSON reader and writer against nlohmann::json on the same inputs, in
// the same run: a large operation result (what result delivery writes and
// what the tests read back) and a small operation.execute frame (what the
// session reads for every request). Throughput is in bytes of JSON text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

// Same numbers on every run and every machine, so results compare.
class Lcg {
 public:
  uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }

 private:
  uint64_t state_ = 0x5eed;
};

const char* const kSourceLines[] = {
    "    let message = format!(\"cannot open {}: {}\", path.display(), err);",
    "\tif (strcmp(name, \"--help\") == 0) { usage(); return 0; }",
    "// Café, naïve, Größe: the matcher must not split these bytes",
    "    return Err(Error::new(\"unexpected \\\"quote\\\" in header\"));",
    "const GREETING: &str = \"héllo wörld — 你好 🌍\";",
    "        path = os.path.join(root, \"src\", \"main.rs\")  # TODO: windows \\\\ paths",
    "fn parse_line(line: &str) -> Option<(u32, &str)> {",
    "    assert_eq!(decoded, \"tab\\there\", \"escapes survive a round trip\");",
};
const char* const kDirs[] = {"src", "src/ops", "src/protocol", "tests", "packages/core/src", "apps/cli/src/bin"};
const char* const kFiles[] = {"main.rs", "reader.cpp", "session.rs", "lib.rs", "writer_test.cpp", "util.py"};

// An fs.grep-shaped result of about 10 MiB: many small matches plus one
// large string member (a file body read along with them).
nlohmann::json make_grep_result() {
  constexpr size_t kTarget = 10u << 20;
  constexpr size_t kBodySize = 1u << 20;
  Lcg rng;
  nlohmann::json matches = nlohmann::json::array();
  size_t approx = kBodySize;
  while (approx < kTarget) {
    std::string path = std::string(kDirs[rng.below(std::size(kDirs))]) + "/" +
                       kFiles[rng.below(std::size(kFiles))];
    std::string text = kSourceLines[rng.below(std::size(kSourceLines))];
    const uint32_t line = 1 + rng.below(20000);
    approx += path.size() + text.size() + 40;
    matches.push_back({{"path", std::move(path)}, {"line", line}, {"text", std::move(text)}});
  }
  std::string body;
  body.reserve(kBodySize + 128);
  while (body.size() < kBodySize) {
    body += kSourceLines[rng.below(std::size(kSourceLines))];
    body += '\n';
  }
  return {{"matches", std::move(matches)}, {"truncated", false}, {"variant", "ok"}, {"content", std::move(body)}};
}

// About 1 KiB: an fs.write request carrying a small source file.
nlohmann::json make_execute_frame() {
  std::string code;
  Lcg rng;
  while (code.size() < 800) {
    code += kSourceLines[rng.below(std::size(kSourceLines))];
    code += '\n';
  }
  return {{"type", "operation.execute"},
          {"invocation_id", "3f2b8c1e-7a4d-4e0b-9c55-1d6e2a9f0b77"},
          {"operation", "fs.write"},
          {"version", 1},
          {"input", {{"path", "src/main.rs"}, {"content", std::move(code)}}},
          {"context", {{"workdir", "~/project"}, {"create_missing", false}}}};
}

struct Input {
  nlohmann::json value;
  std::string text;
};

const Input& grep_result() {
  static const Input in = [] {
    Input i{make_grep_result(), {}};
    i.text = i.value.dump();
    return i;
  }();
  return in;
}

const Input& execute_frame() {
  static const Input in = [] {
    Input i{make_execute_frame(), {}};
    i.text = i.value.dump();
    return i;
  }();
  return in;
}

using InputFn = const Input& (*)();

// The first pass over a 10 MiB input pays for faulting in the memory its
// tree needs; done once untimed, so the order the benchmarks run in does not
// decide their numbers.
template <class F>
void warm_up(F&& pass) {
  pass();
}

void BM_ZorvParse(benchmark::State& state, InputFn input) {
  const std::string& text = input().text;
  warm_up([&] { benchmark::DoNotOptimize(zorv::json::parse(text)); });
  for (auto _ : state) {
    auto doc = zorv::json::parse(text);
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Reading all the way to the value handed to operations: the like-for-like
// comparison with nlohmann::json::parse.
void BM_ZorvParseToValue(benchmark::State& state, InputFn input) {
  const std::string& text = input().text;
  warm_up([&] { benchmark::DoNotOptimize(zorv::json::parse(text)); });
  for (auto _ : state) {
    auto doc = zorv::json::parse(text);
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      break;
    }
    nlohmann::json value = zorv::json::to_value(*doc);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state, InputFn input) {
  const std::string& text = input().text;
  warm_up([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ZorvWrite(benchmark::State& state, InputFn input) {
  const nlohmann::json& value = input().value;
  size_t bytes = 0;
  warm_up([&] { benchmark::DoNotOptimize(zorv::json::write(value)); });
  for (auto _ : state) {
    auto text = zorv::json::write(value);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      break;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_NlohmannDump(benchmark::State& state, InputFn input) {
  const nlohmann::json& value = input().value;
  size_t bytes = 0;
  warm_up([&] { benchmark::DoNotOptimize(value.dump()); });
  for (auto _ : state) {
    std::string text = value.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK_CAPTURE(BM_ZorvParse, grep_result_10MiB, &grep_result)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZorvParseToValue, grep_result_10MiB, &grep_result)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NlohmannParse, grep_result_10MiB, &grep_result)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZorvWrite, grep_result_10MiB, &grep_result)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NlohmannDump, grep_result_10MiB, &grep_result)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_ZorvParse, execute_frame_1KiB, &execute_frame);
BENCHMARK_CAPTURE(BM_ZorvParseToValue, execute_frame_1KiB, &execute_frame);
BENCHMARK_CAPTURE(BM_NlohmannParse, execute_frame_1KiB, &execute_frame);
BENCHMARK_CAPTURE(BM_ZorvWrite, execute_frame_1KiB, &execute_frame);
BENCHMARK_CAPTURE(BM_NlohmannDump, execute_frame_1KiB, &execute_frame);
