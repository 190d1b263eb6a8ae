// The session against the local gateway over real loopback sockets, in virtual time.
#include <gtest/gtest.h>

#include <utility>

#include "gateway/test_gateway.hpp"
#include "session_harness.hpp"
#include "stream/protocol.hpp"

namespace quillor {
namespace {

namespace tg = test_gateway;
using namespace std::chrono_literals;
using Kinds = std::vector<std::string>;

// Starts the gateway or records a test failure and returns null. ADD_FAILURE is used because
// gtest's ASSERT macros return void and so cannot stand in a function with a result. The `clock`
// argument overwrites whatever `options.clock` held; tests that compare `accepted_at` times pass
// the harness clock, so that those times are virtual too.
std::unique_ptr<tg::TestGateway> start_gateway(tg::GatewayOptions options,
                                               std::shared_ptr<Clock> clock = nullptr) {
  options.clock = std::move(clock);
  auto gateway = tg::TestGateway::start(std::move(options));
  if (!gateway) ADD_FAILURE() << gateway.error().chain();
  return gateway ? std::move(*gateway) : nullptr;
}

// One script for every connection: with `scripts` left empty, the fallback answers from the first
// connection on.
tg::GatewayOptions with_fallback(tg::ConnectionScript script) {
  tg::GatewayOptions o;
  o.fallback = std::move(script);
  return o;
}

// Reads back what tagged_block() wrote, taking the first sample of each block for the whole. An
// empty block gives -1, which no test here uses as a tag.
std::vector<std::int16_t> tags_of(const tg::ConnectionRecord& c) {
  std::vector<std::int16_t> tags;
  for (const auto& b : c.blocks()) tags.push_back(b.empty() ? std::int16_t{-1} : b.front());
  return tags;
}

// Runs the session to its end, giving each backoff wait exactly its length. Every attempt
// reaches the gateway and ends in one Reconnecting (or the final Error), so the k-th
// Reconnecting belongs to connection k. A connection the gateway answered on shows as an event
// before its Reconnecting: the session then reconnects at once and time stands still. After any
// other connection, refused or closed before a word, time moves by the due wait.
void run_to_close(SessionHarness& h, const tg::TestGateway& gw) {
  Clock::duration backoff = INITIAL_BACKOFF;
  std::size_t handled = 0;
  std::size_t reconnecting = 0;
  bool heard = false;
  while (!h.closed()) {
    if (handled == h.events.size()) {
      ASSERT_TRUE(h.pump_until([&] { return h.events.size() > handled; })) << "no further event";
    }
    if (!h.events[handled++].is<StreamEvent::Reconnecting>()) {
      heard = true;
      continue;
    }
    ASSERT_LT(reconnecting++, gw.connection_count());
    if (std::exchange(heard, false)) {
      backoff = INITIAL_BACKOFF;
      continue;
    }
    h.advance(backoff);
    backoff = std::min<Clock::duration>(backoff * 2, MAX_BACKOFF);
  }
}

TEST(SessionGateway, TenRefusedAttemptsWaitExactlyThenGiveUp) {
  SessionHarness h;
  auto gw =
      start_gateway(with_fallback(tg::ConnectionScript::admit(tg::Admission::refuse)), h.clock);
  h.open(test_config(gw->url()));
  const std::vector<Clock::duration> waits = {250ms, 500ms, 1s, 2s, 4s, 5s, 5s, 5s, 5s};

  ASSERT_TRUE(h.pump_until_events(1));
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(h.events.size(), i + 1);
    ASSERT_TRUE(h.events.back().is<StreamEvent::Reconnecting>());
    // Not a millisecond early...
    h.advance(waits[i] - 1ms);
    h.pump_for(30ms);
    ASSERT_EQ(gw->connection_count(), i + 1);
    ASSERT_EQ(h.events.size(), i + 1);
    // ...and at once when due.
    h.advance(1ms);
    ASSERT_TRUE(h.pump_until_events(i + 2));
  }
  ASSERT_TRUE(h.pump_until_closed());

  const auto conns = gw->connections();
  ASSERT_EQ(conns.size(), 10u);
  for (std::size_t i = 0; i < waits.size(); ++i)
    EXPECT_EQ(conns[i + 1].accepted_at - conns[i].accepted_at, waits[i])
        << "before attempt " << i + 2;
  ASSERT_EQ(h.events.size(), 11u);
  EXPECT_EQ(h.count<StreamEvent::Reconnecting>(), 9u);
  EXPECT_EQ(h.events[9],
            StreamEvent(StreamEvent::Error{"PROVIDER_UNAVAILABLE", "gateway unreachable", false}));
  EXPECT_TRUE(h.events[10].is<StreamEvent::Closed>());
  EXPECT_TRUE(h.handle.events.is_closed());
}

TEST(SessionGateway, RejectedUpgradeCountsAsUnreachable) {
  SessionHarness h;
  auto gw = start_gateway(with_fallback(tg::ConnectionScript::admit(tg::Admission::reject, 401)));
  h.open(test_config(gw->url(), "secret-token"));
  run_to_close(h, *gw);

  const auto conns = gw->connections();
  ASSERT_EQ(conns.size(), 10u);
  for (const auto& c : conns) {
    EXPECT_EQ(c.authorization, "Bearer secret-token");
    EXPECT_EQ(c.target, "/v1/stream");
    EXPECT_FALSE(c.upgraded);
  }
  EXPECT_EQ(h.count<StreamEvent::Reconnecting>(), 9u);
  EXPECT_EQ(h.events.at(9),
            StreamEvent(StreamEvent::Error{"PROVIDER_UNAVAILABLE", "gateway unreachable", false}));
}

// A gateway that accepts and closes before a word is failing: the session waits between
// attempts as after a refusal, without counting them towards giving up; the first connection
// that hears the gateway resets the wait.
TEST(SessionGateway, AGatewayThatAcceptsAndClosesIsWaitedFor) {
  SessionHarness h;
  tg::GatewayOptions o;
  const auto silent = tg::ConnectionScript::admit(tg::Admission::accept_and_close);
  tg::ConnectionScript talking;
  talking.on(tg::Cue::session_start, {tg::Action::ready(), tg::Action::close()});
  o.scripts.assign(12, silent);
  o.scripts.push_back(talking);
  o.fallback = silent;
  auto gw = start_gateway(std::move(o), h.clock);
  h.open(test_config(gw->url()));
  h.send(StreamCommand::Audio{tagged_block(1)});
  // Before connections 2 to 13; the 13th answers, so the 14th follows at once and the 15th
  // after the first wait again.
  const std::vector<Clock::duration> waits = {250ms, 500ms, 1s, 2s, 4s, 5s, 5s, 5s, 5s, 5s, 5s, 5s};

  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(h.pump_until_events(i + 1));
    ASSERT_TRUE(h.events.back().is<StreamEvent::Reconnecting>());
    h.advance(waits[i] - 1ms);
    h.pump_for(30ms);
    ASSERT_EQ(gw->connection_count(), i + 1) << "not a millisecond early";
    h.advance(1ms);
    ASSERT_TRUE(h.pump_until([&] { return gw->connection_count() >= i + 2; }));
  }
  ASSERT_TRUE(h.pump_until([&] { return gw->connection_count() >= 14; }));
  ASSERT_TRUE(h.pump_until([&] { return h.count<StreamEvent::Reconnecting>() == 14; }));
  h.advance(INITIAL_BACKOFF - 1ms);
  h.pump_for(30ms);
  ASSERT_EQ(gw->connection_count(), 14u);
  h.advance(1ms);
  ASSERT_TRUE(h.pump_until([&] { return gw->connection_count() == 15; }));
  h.send(StreamCommand::End{});
  ASSERT_TRUE(h.pump_until_closed());

  const auto conns = gw->connections();
  for (std::size_t i = 0; i < waits.size(); ++i)
    EXPECT_EQ(conns[i + 1].accepted_at - conns[i].accepted_at, waits[i])
        << "before connection " << i + 2;
  EXPECT_EQ(conns[13].accepted_at - conns[12].accepted_at, 0s);
  EXPECT_EQ(conns[14].accepted_at - conns[13].accepted_at, INITIAL_BACKOFF);
  for (const auto& c : conns) EXPECT_TRUE(c.upgraded);
  EXPECT_EQ(h.count<StreamEvent::Error>(), 0u) << "never counted towards giving up";
  EXPECT_EQ(h.count<StreamEvent::Ready>(), 1u);
}

// The first connection breaks in the middle of speech, the next attempt is refused, audio and a
// commit arrive during the wait; after a final the next break resends only the newer audio.
TEST(SessionGateway, BrokenConnectionReplaysEverythingSinceTheLastFinal) {
  SessionHarness h;
  tg::GatewayOptions o;
  tg::ConnectionScript first;
  first.on(tg::Cue::session_start, {tg::Action::ready()});
  // Counted in frames of both kinds, so the connection breaks after tag 3 has arrived and before
  // any final.
  first.drop_after_frames = 4;  // session.start and three blocks
  o.scripts = {first, tg::ConnectionScript::admit(tg::Admission::refuse)};
  // Serves the third connection and later ones. Its answer to the commit is one partial "h" and
  // one final "hej".
  o.fallback = tg::ConnectionScript::echo_final("hej", {"h"});
  auto gw = start_gateway(std::move(o));
  h.open(test_config(gw->url()));

  for (std::int16_t t = 1; t <= 3; ++t) h.send(StreamCommand::Audio{tagged_block(t)});
  // Dropped, reconnected at once, refused: now waiting 250 ms.
  ASSERT_TRUE(h.pump_until([&] { return h.count<StreamEvent::Reconnecting>() == 2; }));
  ASSERT_EQ(gw->connection_count(), 2u);
  // There is no connection now, so these commands must be kept and sent, in order, after the
  // replay of blocks 1 to 3.
  h.send(StreamCommand::Audio{tagged_block(4)});
  h.send(StreamCommand::Audio{tagged_block(5)});
  h.send(StreamCommand::Commit{});
  h.advance(INITIAL_BACKOFF);
  ASSERT_TRUE(h.pump_until([&] { return h.count<StreamEvent::Final>() == 1; }));
  h.send(StreamCommand::Audio{tagged_block(6)});
  // Wait until block 6 has reached the third connection (five replayed blocks and this one) before
  // breaking it. It is then audio sent after the final, which the next connection must get again.
  ASSERT_TRUE(h.pump_until([&] {
    const auto c = gw->connections();
    return c.size() == 3 && c[2].binary_count() == 6;
  }));
  ASSERT_TRUE(gw->act(2, tg::Action::drop()));
  ASSERT_TRUE(h.pump_until([&] {
    const auto c = gw->connections();
    return c.size() == 4 && c[3].frames.size() == 2;
  }));

  const auto c = gw->connections();
  // Connection 0 takes the live audio, 1 is refused and gets nothing, 2 gets the replay with the
  // commit in its place after block 5, and 3 gets only block 6. The final settled blocks 1 to 5
  // and the commit, so none of them is sent again.
  EXPECT_EQ(c[0].frame_kinds(), (Kinds{"session.start", "binary", "binary", "binary"}));
  EXPECT_EQ(tags_of(c[0]), (std::vector<std::int16_t>{1, 2, 3}));
  EXPECT_TRUE(c[1].frames.empty());
  EXPECT_EQ(c[2].frame_kinds(), (Kinds{"session.start", "binary", "binary", "binary", "binary",
                                       "binary", "audio.commit", "binary"}));
  EXPECT_EQ(tags_of(c[2]), (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(c[3].frame_kinds(), (Kinds{"session.start", "binary"}));
  EXPECT_EQ(tags_of(c[3]), (std::vector<std::int16_t>{6}));
  // Every connection starts a gateway session of its own.
  auto id = [](const tg::ConnectionRecord& r) {
    return parse_json_strict(r.texts().front())->value["sessionId"].get<std::string>();
  };
  // Connection 1 is left out because it has no text frame to read an id from.
  EXPECT_NE(id(c[0]), id(c[2]));
  EXPECT_NE(id(c[2]), id(c[3]));

  EXPECT_EQ(h.events.at(0), StreamEvent(StreamEvent::Ready{}));
  // One Ready for each of the connections 0, 2 and 3. The single final below shows that the replay
  // did not deliver the text twice.
  EXPECT_EQ(h.count<StreamEvent::Ready>(), 3u);
  EXPECT_EQ(h.count<StreamEvent::Partial>(), 1u);
  std::vector<StreamEvent> finals;
  for (const auto& e : h.events)
    if (e.is<StreamEvent::Final>()) finals.push_back(e);
  EXPECT_EQ(finals, (std::vector<StreamEvent>{StreamEvent::Final{"hej", false}}));

  h.send(StreamCommand::End{});
  ASSERT_TRUE(h.pump_until_closed());
  EXPECT_EQ(gw->connections()[3].text_types().back(), "session.end");
}

TEST(SessionGateway, ReplayIsCutToTheNewest480000Samples) {
  SessionHarness h;
  tg::ConnectionScript script;
  script.on(tg::Cue::session_start, {tg::Action::ready()});
  script.on(tg::Cue::session_end, {tg::Action::closed("bye")});
  auto gw = start_gateway(with_fallback(script));
  h.open(test_config(gw->url()));
  constexpr std::int16_t kBlocks = 1550;  // 31 s of 320-sample blocks
  for (std::int16_t t = 0; t < kBlocks; ++t) h.send(StreamCommand::Audio{tagged_block(t)});
  ASSERT_TRUE(h.pump_until([&] { return gw->binary_count(0) == kBlocks; }));
  ASSERT_TRUE(gw->act(0, tg::Action::drop()));
  ASSERT_TRUE(h.pump_until([&] { return gw->binary_count(1) == 1500; }));
  const auto replayed = tags_of(gw->connections()[1]);
  ASSERT_EQ(replayed.size(), 1500u);
  for (std::size_t i = 0; i < replayed.size(); ++i)
    ASSERT_EQ(replayed[i], static_cast<std::int16_t>(50 + i));
  h.send(StreamCommand::End{});
  ASSERT_TRUE(h.pump_until_closed());
}

TEST(SessionGateway, EndingWhileStreaming) {
  struct Row {
    const char* name;
    std::vector<tg::Action> on_end;
    bool cancel_first;
    bool drop_senders;  // instead of End
    Clock::duration closed_after;
    Kinds texts;
  };
  const std::vector<Row> rows = {
      {"closed answer ends the drain",
       {tg::Action::closed("bye")},
       false,
       false,
       0s,
       {"session.start", "session.end"}},
      {"no answer: the drain lasts 2 s and drops a late final",
       {tg::Action::final_text("late")},
       false,
       false,
       END_DRAIN_TIMEOUT,
       {"session.start", "session.end"}},
      {"gateway closing ends the drain",
       {tg::Action::close()},
       false,
       false,
       0s,
       {"session.start", "session.end"}},
      {"cancel then end",
       {tg::Action::closed("bye")},
       true,
       false,
       0s,
       {"session.start", "session.cancel", "session.end"}},
      {"command queue ends: no drain", {}, false, true, 0s, {"session.start", "session.end"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SessionHarness h;
    tg::ConnectionScript script;
    script.on(tg::Cue::session_start, {tg::Action::ready()});
    script.on(tg::Cue::session_end, row.on_end);
    auto gw = start_gateway(with_fallback(script));
    h.open(test_config(gw->url()));
    ASSERT_TRUE(h.pump_until_events(1));
    const auto start = h.clock->now();
    if (row.cancel_first) h.send(StreamCommand::Cancel{});
    if (row.drop_senders) {
      h.handle.commands.release();
    } else {
      h.send(StreamCommand::End{});
      h.send(StreamCommand::Audio{tagged_block(9)});  // after End: never acted on
      h.send(StreamCommand::End{});
    }
    ASSERT_TRUE(h.pump_until([&] {
      const auto c = gw->connections();
      return c.size() == 1 && c[0].text_types().size() == row.texts.size();
    }));
    if (row.closed_after > 0s) {
      h.pump_for(30ms);
      h.advance(row.closed_after - 1ms);
      EXPECT_FALSE(h.closed());
      h.advance(1ms);
    }
    ASSERT_TRUE(h.pump_until_closed());
    EXPECT_EQ(h.event_times.back() - start, row.closed_after);
    EXPECT_EQ(h.events, (std::vector<StreamEvent>{StreamEvent::Ready{}, StreamEvent::Closed{}}));
    EXPECT_TRUE(h.handle.events.is_closed());
    h.pump_for(20ms);
    const auto c = gw->connections();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].text_types(), row.texts);
    EXPECT_EQ(c[0].binary_count(), 0u);
  }
}

TEST(SessionGateway, EndWhileWaitingClosesAtOnceSendingNothing) {
  SessionHarness h;
  auto gw = start_gateway(with_fallback(tg::ConnectionScript::admit(tg::Admission::reject, 503)));
  h.open(test_config(gw->url()));
  ASSERT_TRUE(h.pump_until_events(1));
  h.send(StreamCommand::Audio{tagged_block(1)});
  h.send(StreamCommand::End{});
  const auto start = h.clock->now();
  ASSERT_TRUE(h.pump_until_closed());
  EXPECT_EQ(h.clock->now(), start);
  EXPECT_EQ(h.events,
            (std::vector<StreamEvent>{StreamEvent::Reconnecting{}, StreamEvent::Closed{}}));
  EXPECT_EQ(gw->connection_count(), 1u);
}

TEST(SessionGateway, ServerErrors) {
  struct Row {
    const char* name;
    bool retryable;
  };
  for (const Row& row : {Row{"retryable goes on", true}, Row{"not retryable ends", false}}) {
    SCOPED_TRACE(row.name);
    SessionHarness h;
    tg::ConnectionScript script;
    script.on(
        tg::Cue::session_start,
        {tg::Action::ready(), tg::Action::error("QUOTA_EXCEEDED", "slow down", row.retryable)});
    script.on(tg::Cue::session_end, {tg::Action::closed("bye")});
    auto gw = start_gateway(with_fallback(script));
    h.open(test_config(gw->url()));
    ASSERT_TRUE(h.pump_until_events(2));
    EXPECT_EQ(h.events[1],
              StreamEvent(StreamEvent::Error{"QUOTA_EXCEEDED", "slow down", row.retryable}));
    if (row.retryable) {
      h.send(StreamCommand::Audio{tagged_block(7)});
      h.send(StreamCommand::End{});
    }
    ASSERT_TRUE(h.pump_until_closed());
    EXPECT_EQ(h.events.size(), 3u);
    h.pump_for(20ms);
    const auto c = gw->connections();
    ASSERT_EQ(c.size(), 1u);
    if (row.retryable) {
      EXPECT_EQ(c[0].frame_kinds(), (Kinds{"session.start", "binary", "session.end"}));
    } else {
      EXPECT_EQ(c[0].frame_kinds(), (Kinds{"session.start"}));
    }
  }
}

TEST(SessionGateway, UnknownMessagesAreDroppedAndAudioFlowsWithoutReady) {
  SessionHarness h;
  tg::ConnectionScript script;
  script.on(tg::Cue::session_start,
            {tg::Action::raw(R"({"type":"session.hello"})"),
             tg::Action::raw(
                 R"({"type":"session.error","code":"TEAPOT","message":"m","retryable":false})"),
             tg::Action::raw(R"({"type":"transcript.partial","seq":1,"text":"a"} {})"),
             tg::Action::partial("ok")});
  auto gw = start_gateway(with_fallback(script));
  h.open(test_config(gw->url()));
  h.send(StreamCommand::Audio{tagged_block(3)});
  ASSERT_TRUE(h.pump_until_events(1));
  EXPECT_EQ(h.events, (std::vector<StreamEvent>{StreamEvent::Partial{"ok"}}));
  ASSERT_TRUE(h.pump_until([&] { return gw->connections().at(0).binary_count() == 1; }));
  h.handle.commands.release();
  ASSERT_TRUE(h.pump_until_closed());
}

// A gateway that accepts TCP and never answers must not hold the session: each attempt ends
// after the bound and counts as a failed one.
TEST(SessionGateway, HangingGatewayEndsWithinTheAttemptBound) {
  SessionHarness h;
  auto gw =
      start_gateway(with_fallback(tg::ConnectionScript::admit(tg::Admission::accept_and_hang)));
  h.open(test_config(gw->url()));
  h.send(StreamCommand::Audio{tagged_block(1)});
  h.send(StreamCommand::End{});
  ASSERT_TRUE(h.pump_until([&] { return gw->connection_count() == 1; }));
  h.advance(CONNECT_ATTEMPT_TIMEOUT - 1ms);
  h.pump_for(30ms);
  EXPECT_TRUE(h.events.empty());
  h.advance(1ms);
  ASSERT_TRUE(h.pump_until_closed());
  EXPECT_EQ(h.events,
            (std::vector<StreamEvent>{StreamEvent::Reconnecting{}, StreamEvent::Closed{}}));
  EXPECT_EQ(h.event_times.back().time_since_epoch(), CONNECT_ATTEMPT_TIMEOUT);
  EXPECT_EQ(gw->connection_count(), 1u);
}

TEST(SessionGateway, AttemptsAfterASuccessStartCountingAfresh) {
  SessionHarness h;
  tg::GatewayOptions o;
  const auto refuse = tg::ConnectionScript::admit(tg::Admission::refuse);
  tg::ConnectionScript answer_and_drop;
  answer_and_drop.on(tg::Cue::session_start, {tg::Action::ready(), tg::Action::drop()});
  o.scripts = {refuse, refuse, refuse, answer_and_drop};
  o.fallback = refuse;
  auto gw = start_gateway(std::move(o), h.clock);
  h.open(test_config(gw->url()));
  run_to_close(h, *gw);
  const auto c = gw->connections();
  // 3 failures, a success, then 10 more failures before giving up.
  ASSERT_EQ(c.size(), 14u);
  EXPECT_EQ(c[4].accepted_at - c[3].accepted_at, 0s);
  EXPECT_EQ(c[5].accepted_at - c[4].accepted_at, INITIAL_BACKOFF);
  EXPECT_EQ(h.count<StreamEvent::Reconnecting>(), 3u + 1u + 9u);
}

TEST(SessionGateway, SessionStartCarriesTheConfigButNeverTheToken) {
  SessionHarness h;
  tg::ConnectionScript script;
  script.on(tg::Cue::session_end, {tg::Action::closed("bye")});
  auto gw = start_gateway(with_fallback(script));
  auto config = test_config(gw->url(), "very-secret");
  // Ten terms more than are sent: the list is cut at the end, so term0 to term49 remain.
  for (int i = 0; i < 60; ++i) config.keyterms.push_back("term" + std::to_string(i));
  // Given out of order on purpose. They are sent sorted by byte value, which puts the capital "C"
  // before "a".
  config.snippets = {{"b", "2"}, {"a", "1"}, {"C", "3"}};
  config.mode = DictationMode::toggle;
  config.style = DictationStyle::conversational;
  config.interim_results = true;
  config.app_category = "email";
  h.open(config);
  h.send(StreamCommand::Commit{});
  h.send(StreamCommand::End{});
  ASSERT_TRUE(h.pump_until_closed());

  const auto texts = gw->connections().at(0).texts();
  ASSERT_EQ(texts.size(), 3u);
  const auto start = parse_json_strict(texts[0])->value;
  Kinds keys;
  for (const auto& [k, v] : start.items()) keys.push_back(k);
  // Compares the order of the keys too, not just which ones are there.
  EXPECT_EQ(keys, (Kinds{"type", "protocolVersion", "sessionId", "language", "mode", "style",
                         "appCategory", "sampleRate", "encoding", "interimResults", "keyterms",
                         "snippets"}));
  EXPECT_EQ(start["mode"], "toggle");
  EXPECT_EQ(start["style"], "conversational");
  EXPECT_EQ(start["appCategory"], "email");
  EXPECT_EQ(start["interimResults"], true);
  ASSERT_EQ(start["keyterms"].size(), MAX_KEYTERMS);
  EXPECT_EQ(start["keyterms"].back(), "term49");
  // Searches the raw text, because the order in which the snippets were written is what matters
  // here.
  EXPECT_NE(texts[0].find(R"("snippets":{"C":"3","a":"1","b":"2"})"), std::string::npos);
  const auto commit = parse_json_strict(texts[1])->value;
  EXPECT_EQ(commit["type"], "audio.commit");
  // The virtual clock is never advanced in this test, so a value this large must come from real
  // time and not from the session's clock.
  EXPECT_GT(commit["clientTs"].get<std::uint64_t>(), 1'600'000'000'000u);
  for (const auto& t : texts) EXPECT_EQ(t.find("very-secret"), std::string::npos);
  // The token does reach the gateway, but only in the upgrade request's header.
  EXPECT_EQ(gw->connections().at(0).authorization, "Bearer very-secret");
}

}  // namespace
}  // namespace quillor
