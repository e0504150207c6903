// Live output of proc.bash: how staged chunks become operation.output
// frames (counters, offsets, NUL bytes, broken characters) and when the
// pump sends them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "process/capture.hpp"
#include "protocol/outbound.hpp"
#include "text/text.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace zorv::ops {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kOut = OutputChannel::Stdout;
constexpr auto kErr = OutputChannel::Stderr;

struct Frames {
  std::pair<rt::Sender<std::string>, rt::Receiver<std::string>> ch = rt::make_channel<std::string>(4096);
  OutputSink sink{ch.first, "inv-7"};

  // channel, output, bytes_total, lines_total, offset of each frame so far.
  std::vector<Json> take() {
    std::vector<Json> out;
    while (auto f = ch.second.try_recv()) {
      Json j = Json::parse(*f);
      EXPECT_EQ(j["type"], "operation.output");
      EXPECT_EQ(j["invocation_id"], "inv-7");
      out.push_back(Json::array({j["channel"], j["output"], j["bytes_total"], j["lines_total"], j["offset"]}));
    }
    return out;
  }
};

TEST(FlushStaged, OneFramePerRunWithRunningCounters) {
  Frames f;
  OutputCapture cap{Retention(FusedRing{})};
  cap.push_chunk(kOut, "a");
  cap.push_chunk(kErr, "b");
  cap.push_chunk(kOut, "c");
  cap.flush_staged(f.sink);
  EXPECT_EQ(f.take(), (std::vector<Json>{Json::parse(R"(["stdout","a",1,0,0])"), Json::parse(R"(["stderr","b",1,0,1])"),
                                         Json::parse(R"(["stdout","c",2,0,2])")}));
  cap.push_chunk(kOut, "x\n");
  cap.push_chunk(kOut, "y");
  cap.flush_staged(f.sink);
  EXPECT_EQ(f.take(), (std::vector<Json>{Json::parse(R"(["stdout","x\ny",5,1,3])")}));
  EXPECT_EQ(cap.staged_bytes(), 0u);
  cap.flush_staged(f.sink);  // nothing staged, nothing sent
  EXPECT_TRUE(f.take().empty());
}

TEST(FlushStaged, NulsAndBrokenCharacters) {
  Frames f;
  OutputCapture cap{Retention(ChannelTails{})};
  // Only NUL bytes: no frame, but the raw total moves on.
  cap.push_chunk(kOut, std::string(3, '\0'));
  cap.flush_staged(f.sink);
  EXPECT_TRUE(f.take().empty());
  EXPECT_EQ(cap.bytes_total(kOut), 3u);
  // A euro sign split between two flushes: each half is a replacement
  // character, and the offset counts text bytes, not pipe bytes.
  cap.push_chunk(kOut, std::string("a\0\xe2\x82", 4));
  cap.flush_staged(f.sink);
  cap.push_chunk(kOut, "\xac\n");
  cap.flush_staged(f.sink);
  EXPECT_EQ(f.take(), (std::vector<Json>{Json::parse(R"(["stdout","a\ufffd",7,0,0])"),
                                         Json::parse(R"(["stdout","\ufffd\n",9,1,4])")}));
  EXPECT_EQ(cap.offset(), 8u);
  EXPECT_EQ(cap.lines_total(kOut), 1u);
}

TEST(FlushStaged, FrameTextIsTheMessageEncodersText) {
  // Each frame is built straight from the pipe's bytes; its text must be
  // the one the message encoder writes for the same frame.
  using namespace std::string_literals;
  const std::pair<OutputChannel, std::string> chunks[] = {
      {kOut, "plain\n"},
      {kErr, "quote \" backslash \\ tab \t bell \x07 del \x7f"},
      {kOut, "nul\0inside\0"s},
      {kOut, "\xE2\x82"},  // a euro sign torn between two reads
      {kOut, "\xAC and more \xFF\xFE"},
      {kErr, "h\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\r\n"},
      {kOut, std::string(40, 'y') + "\n\"\\\b\f"},
  };
  for (const char* id : {"inv-7", "id \"quoted\" \\ \x01"}) {
    auto [tx, rx] = rt::make_channel<std::string>(64);
    OutputSink sink(tx, id);
    OutputCapture cap{Retention(FusedRing{})};
    uint64_t bytes[2] = {0, 0}, lines[2] = {0, 0}, offset = 0;
    for (const auto& [channel, raw] : chunks) {
      SCOPED_TRACE(::testing::PrintToString(raw));
      cap.push_chunk(channel, raw);
      cap.flush_staged(sink);
      const size_t c = channel == kOut ? 0 : 1;
      std::string text = text::lossy_utf8(raw);
      std::erase(text, '\0');
      bytes[c] += raw.size();
      lines[c] += static_cast<uint64_t>(std::count(raw.begin(), raw.end(), '\n'));
      const auto expected = protocol::encode(protocol::OperationOutput{
          id, text, std::string(channel_name(channel)), bytes[c], lines[c], offset});
      offset += text.size();
      auto frame = rx.try_recv();
      ASSERT_TRUE(frame);
      EXPECT_EQ(*frame, expected);
    }
    EXPECT_EQ(cap.offset(), offset);
  }
}

TEST(FlushStaged, OffsetsAdvanceForFramesTheQueueDropped) {
  auto [tx, rx] = rt::make_channel<std::string>(1);
  OutputSink sink(tx, "inv");
  OutputCapture cap{Retention(ChannelTails{})};
  for (const char* piece : {"one", "two", "three"}) {
    cap.push_chunk(kOut, piece);
    cap.flush_staged(sink);
  }
  // Only the first fitted; the gap in offsets is how a reader notices.
  ASSERT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(cap.offset(), 11u);
  EXPECT_EQ(cap.bytes_total(kOut), 11u);
}

// A frame the full queue dropped still counts its line feeds and its text
// (NUL bytes left out, broken characters replaced): the next frame that
// fits carries the totals and offset of everything before it.
TEST(FlushStaged, FramesTheQueueDroppedStillCount) {
  auto [tx, rx] = rt::make_channel<std::string>(1);
  OutputSink sink(tx, "inv");
  OutputCapture cap{Retention(ChannelTails{})};
  using namespace std::string_literals;
  for (const std::string& piece : {"a\n"s, "b\0\n\xff"s, "\xe2\x82"s}) {
    cap.push_chunk(kOut, piece);
    cap.flush_staged(sink);
  }
  ASSERT_TRUE(rx.try_recv());  // "a\n"; the other two were dropped
  cap.push_chunk(kOut, "c");
  cap.flush_staged(sink);
  const auto last = rx.try_recv();
  ASSERT_TRUE(last);
  const Json j = Json::parse(*last);
  EXPECT_EQ(j["output"], "c");
  EXPECT_EQ(j["bytes_total"], 2 + 4 + 2 + 1);
  EXPECT_EQ(j["lines_total"], 2);
  // "a\n", then "b\n" and a replacement character, then one more.
  EXPECT_EQ(j["offset"], 2 + 5 + 3);
  EXPECT_EQ(cap.offset(), 2u + 5u + 3u + 1u);
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r = fds[0];
    w = fds[1];
  }
  void write(const std::string& s) const { EXPECT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_write() {
    ::close(w);
    w = -1;
  }
  ~Pipe() {
    if (w >= 0) ::close(w);
  }
};

TEST(Pump, FlushesAtTheThresholdNotBefore) {
  rt::Runtime runtime{1};
  // The flush timer must not get in the way: a round that took longer than
  // the flush interval (a stalled machine) proves nothing and is run again.
  for (int round = 0; round < 5; ++round) {
    Frames f;
    Pipe out, err;
    asio::posix::stream_descriptor od(runtime.context(), out.r), ed(runtime.context(), err.r);
    OutputCapture cap{Retention(ChannelTails{})};
    const auto t0 = std::chrono::steady_clock::now();
    Pump pump(od, ed, cap, f.sink);

    out.write(std::string(4095, 'x'));
    EXPECT_EQ(pump.run_ready(kPumpBudget), Pump::Progress::Idle);
    const bool nothing_at_4095 = f.take().empty();
    err.write("y");
    EXPECT_EQ(pump.run_ready(kPumpBudget), Pump::Progress::Idle);
    auto frames = f.take();
    if (std::chrono::steady_clock::now() - t0 >= kFlushInterval) continue;

    EXPECT_TRUE(nothing_at_4095);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][2], 4095);
    EXPECT_EQ(frames[1], Json::parse(R"(["stderr","y",1,0,4095])"));

    out.close_write();
    err.close_write();
    EXPECT_EQ(pump.run_ready(kPumpBudget), Pump::Progress::Done);
    // Ended pipes stay open and readable: a second pump over them ends at once.
    Pump again(od, ed, cap, f.sink);
    EXPECT_EQ(again.run_ready(kPumpBudget), Pump::Progress::Done);
    return;
  }
  GTEST_SKIP() << "every round outlasted the flush interval";
}

// Output already waiting in both pipes is taken in 8192-byte chunks that
// alternate between the pipes while both have some, whatever the pump reads
// at once; each chunk of 4096 bytes or more is a frame of its own.
TEST(Pump, WaitingOutputIsChunkedAndInterleavedAsByChunkSizedReads) {
  struct Case {
    size_t out, err;
    std::vector<std::pair<std::string, size_t>> frames;  // channel, output length
  };
  const std::vector<Case> cases{
      {20000, 0, {{"stdout", 8192}, {"stdout", 8192}, {"stdout", 3616}}},
      {0, 20000, {{"stderr", 8192}, {"stderr", 8192}, {"stderr", 3616}}},
      {20000, 20000,
       {{"stdout", 8192}, {"stderr", 8192}, {"stdout", 8192}, {"stderr", 8192}, {"stdout", 3616}, {"stderr", 3616}}},
      {100000, 9000, {{"stdout", 8192}, {"stderr", 8192}, {"stdout", 8192}, {"stderr", 808}}},
      {100, 100, {{"stdout", 100}, {"stderr", 100}}},
  };
  rt::Runtime runtime{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.out) + " + " + std::to_string(c.err));
    Frames f;
    Pipe out, err;
    for (const Pipe* p : {&out, &err}) ASSERT_GE(::fcntl(p->w, F_SETPIPE_SZ, 1 << 20), 1 << 17);
    out.write(std::string(c.out, 'o'));
    err.write(std::string(c.err, 'e'));
    out.close_write();
    err.close_write();
    asio::posix::stream_descriptor od(runtime.context(), out.r), ed(runtime.context(), err.r);
    OutputCapture cap{Retention(FusedRing{})};
    Pump pump(od, ed, cap, f.sink);
    while (pump.run_ready(kPumpBudget) != Pump::Progress::Done) {
    }
    std::vector<std::pair<std::string, size_t>> got;
    for (const Json& frame : f.take()) got.emplace_back(frame[0], frame[1].get<std::string>().size());
    // The stdout chunks after stderr has run out, 8192 bytes each but the last.
    auto want = c.frames;
    if (c.out == 100000) {
      for (size_t left = 100000 - 2 * 8192; left > 0; left -= std::min<size_t>(left, 8192)) {
        want.emplace_back("stdout", std::min<size_t>(left, 8192));
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(cap.bytes_total(kOut), c.out);
    EXPECT_EQ(cap.bytes_total(kErr), c.err);
  }
}

TEST(Pump, SmallOutputIsSentWithinTheFlushInterval) {
  rt::Runtime runtime{2};
  Frames f;
  Pipe out, err;
  asio::posix::stream_descriptor od(runtime.context(), out.r), ed(runtime.context(), err.r);
  OutputCapture cap{Retention(FusedRing{})};
  std::vector<Json> seen_while_open;
  std::chrono::steady_clock::duration took{};
  std::thread writer([&] {
    // The frame comes on the flush timer, with the pipe still open; a busy
    // machine may deliver it late, never early.
    const auto wrote = std::chrono::steady_clock::now();
    out.write("hi\n");
    while (seen_while_open.empty() && std::chrono::steady_clock::now() - wrote < 10s) {
      std::this_thread::sleep_for(2ms);
      seen_while_open = f.take();
    }
    took = std::chrono::steady_clock::now() - wrote;
    out.close_write();
    err.close_write();
  });
  runtime.block_on(
      asio::co_spawn(asio::make_strand(runtime.executor()), pump_output(od, ed, cap, f.sink), asio::use_awaitable));
  writer.join();
  EXPECT_EQ(seen_while_open, (std::vector<Json>{Json::parse(R"(["stdout","hi\n",3,1,0])")}));
  EXPECT_LT(took, kFlushInterval + 1s);
  EXPECT_EQ(std::get<FusedRing>(cap.retention()).stdout_total(), 3u);
}

}  // namespace
}  // namespace zorv::ops
