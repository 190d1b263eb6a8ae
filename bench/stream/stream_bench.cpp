// Gateway client figures on loopback against the local gateway:
//   replay_after_drop_ms: from a dropped connection to the last replayed sample of a full
//     480000-sample replay buffer arriving at the gateway (median of 5 runs)
//   audio_frames_per_second: 320-sample blocks streamed per second, sustained
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "gateway/test_gateway.hpp"
#include "runtime/runtime.hpp"
#include "stream/session.hpp"

namespace tg = quillor::test_gateway;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

quillor::StreamConfig config(const tg::TestGateway& gw) {
  quillor::StreamConfig c;
  c.url = gw.url();
  c.token = "bench";
  c.language = "sv";
  return c;
}

// `connection` is an index from 0 into the gateway's records. Its size check comes first, since
// the record may not exist yet.
bool frames_at_least(const tg::TestGateway& gw, std::size_t connection, std::size_t n,
                     std::chrono::milliseconds timeout) {
  return gw.wait_for(
      [&](const std::vector<tg::ConnectionRecord>& c) {
        return c.size() > connection && c[connection].frames.size() >= n;
      },
      timeout);
}

// Ends the session and discards events until Closed, which the gateways here are set up to send at
// session end. Gives up after 5 s.
void close_session(quillor::StreamHandle& h) {
  h.commands.send(quillor::StreamCommand::End{});
  const auto until = Steady::now() + 5s;
  while (Steady::now() < until) {
    while (auto e = h.events.try_receive())
      if (e->is<quillor::StreamEvent::Closed>()) return;
    std::this_thread::yield();
  }
}

double replay_once(quillor::Runtime& rt) {
  tg::GatewayOptions o;
  o.fallback.on(tg::Cue::session_end, {tg::Action::closed("bye")});
  auto gw = std::move(*tg::TestGateway::start(std::move(o)));
  auto h = quillor::open_stream_session(rt, config(*gw));
  // 480000 / 320 = 1500 blocks, just enough to fill the replay buffer.
  constexpr std::size_t kBlocks = quillor::REPLAY_MAX_SAMPLES / 320;
  for (std::size_t i = 0; i < kBlocks; ++i)
    h.commands.send(quillor::StreamCommand::Audio{quillor::AudioBlock(320, static_cast<std::int16_t>(i))});
  // Expects one frame more than the audio blocks, 1501, on either connection. The drop must wait
  // for them, or blocks not yet sent would mix with the replay.
  if (!frames_at_least(*gw, 0, kBlocks + 1, 30s)) return -1;
  const auto t0 = Steady::now();
  gw->act(0, tg::Action::drop());
  // The client's new connection has index 1, so the time covers reconnecting as well as the
  // replay.
  if (!frames_at_least(*gw, 1, kBlocks + 1, 30s)) return -1;
  const auto t1 = Steady::now();
  close_session(h);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double frames_per_second(quillor::Runtime& rt, std::size_t blocks) {
  tg::GatewayOptions o;
  o.fallback.on(tg::Cue::session_end, {tg::Action::closed("bye")});
  auto gw = std::move(*tg::TestGateway::start(std::move(o)));
  auto h = quillor::open_stream_session(rt, config(*gw));
  // Asking for 0 frames is met as soon as the connection exists, which keeps connecting out of the
  // timing.
  if (!frames_at_least(*gw, 0, 0, 10s)) return -1;
  const quillor::AudioBlock block(320, 7);
  const auto t0 = Steady::now();
  // Sends without pacing; the clock stops when the gateway has the last block, not when the queue
  // took it.
  for (std::size_t i = 0; i < blocks; ++i) h.commands.send(quillor::StreamCommand::Audio{block});
  if (!frames_at_least(*gw, 0, blocks + 1, 120s)) return -1;
  const auto t1 = Steady::now();
  close_session(h);
  return static_cast<double>(blocks) / std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main() {
  quillor::Runtime rt(2, 1);
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(replay_once(rt));
  std::sort(runs.begin(), runs.end());
  std::printf("replay_after_drop_ms: %.1f ms\n", runs[runs.size() / 2]);
  std::printf("replay_after_drop_worst_ms: %.1f ms\n", runs.back());
  const double fps = frames_per_second(rt, 50000);
  std::printf("audio_frames_per_second: %.0f frames/s\n", fps);
  // 50 blocks of 320 samples are 16000 samples, taken as one second of audio: 100000 frames/s
  // prints as 2000 x.
  std::printf("audio_realtime_factor: %.0f x\n", fps / 50.0);
  rt.shutdown();
  return 0;
}
