/*
 * Pins both directions of the stream protocol: the exact text or bytes that go out, and which
 * received texts become a message. Outgoing messages are compared character by character, so
 * member order and escaping count as part of the format. Incoming ones are compared as typed
 * values, and a refusal has to say which member was wrong without repeating the text received.
 * Tables drive the decoding tests, with one cause per refused row.
 */
#include "stream/protocol.hpp"

#include <gtest/gtest.h>

#include "runtime/json.hpp"

namespace quillor {
namespace {

// Sets the required members and leaves keyterms, lexicon version and snippets alone, so a test can
// add just the optional ones it is about.
SessionStart plain_start() {
  SessionStart s;
  s.session_id = "0b6f3f9e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  s.language = "sv";
  s.mode = DictationMode::toggle;
  s.style = DictationStyle::casual;
  s.app_category = "word_processor";
  s.interim_results = true;
  return s;
}

TEST(ClientMessages, SessionStartWithoutOptionalMembers) {
  // The protocol version, sample rate and encoding are not set by plain_start; the encoder
  // supplies them. Optional members that are unset leave no key behind, not even an empty list or
  // null.
  EXPECT_EQ(encode_client_message(plain_start()),
            R"({"type":"session.start","protocolVersion":1,"sessionId":"0b6f3f9e-1c2d-4e5f-8a9b-0c1d2e3f4a5b",)"
            R"("language":"sv","mode":"toggle","style":"casual","appCategory":"word_processor",)"
            R"("sampleRate":16000,"encoding":"pcm_s16le","interimResults":true})");
}

TEST(ClientMessages, SessionStartOptionalMembersAndEscaping) {
  auto s = plain_start();
  s.keyterms = {"Waran", "sjuk\"skötare\\", "tab\there"};
  s.lexicon_version = "v7";
  // Snippets are written sorted by byte value, so b, a, C becomes C, a, b with the capital first.
  // Keyterms keep the order given.
  s.snippets = {{"b", "två"}, {"a", "ett\n"}, {"C", "\x01\x7f"}};
  const std::string text = encode_client_message(s);
  // Cuts off the part checked in the test above; the optional members follow interimResults.
  const std::string tail = text.substr(text.find(R"("interimResults")"));
  // DEL goes out as a raw byte while \x01 is escaped. It needs an ordinary literal of its own,
  // because a raw string does not read \x7f as one byte.
  EXPECT_EQ(tail,
            R"("interimResults":true,"keyterms":["Waran","sjuk\"skötare\\","tab\there"],)"
            R"("lexiconVersion":"v7","snippets":{"C":"\u0001)"
            "\x7f"
            R"(","a":"ett\n","b":"två"}})");
}

TEST(ClientMessages, OtherKinds) {
  EXPECT_EQ(encode_client_message(AudioCommit{1700000000123}),
            R"({"type":"audio.commit","clientTs":1700000000123})");
  // Without a timestamp the key is left out, not sent as 0.
  EXPECT_EQ(encode_client_message(AudioCommit{}), R"({"type":"audio.commit"})");
  EXPECT_EQ(encode_client_message(SessionCancel{}), R"({"type":"session.cancel"})");
  EXPECT_EQ(encode_client_message(SessionEnd{}), R"({"type":"session.end"})");
}

TEST(ClientMessages, ClientTimestamp) {
  using namespace std::chrono;
  // The result is unsigned, so a clock set before 1970 gives 0 instead of wrapping to a huge
  // number.
  EXPECT_EQ(unix_millis(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(unix_millis(system_clock::time_point(microseconds(-300))), 0u);
  // Part milliseconds are cut, not rounded: 123,999 microseconds give 123 and not 124.
  EXPECT_EQ(unix_millis(system_clock::time_point(microseconds(1'700'000'000'123'999))),
            1'700'000'000'123u);
}

TEST(ClientMessages, SessionIdsAreFreshVersion4Uuids) {
  const auto a = new_session_id();
  const auto b = new_session_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    // Checked with ASSERT because the fixed positions below are read without a bounds check.
    ASSERT_EQ(id.size(), 36u);
    // Counting the hyphens, position 14 holds the version digit. Position 19 holds the variant,
    // whose top bits 10 allow just 8, 9, a and b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (std::size_t i = 0; i < id.size(); ++i) {
      // The hyphens part the groups of 8, 4, 4, 4 and 12 digits, and the letters must be lower
      // case.
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(id[i], '-');
      else
        EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
    }
  }
}

TEST(AudioFrames, LittleEndianTwoBytesPerSample) {
  const std::vector<std::int16_t> samples = {-2, 0, 1, 32767, -32768, 0x1234};
  // The low byte comes first: -2 is 0xFFFE and gives FE FF, -32768 is 0x8000 and gives 00 80, and
  // 0x1234 gives 34 12.
  EXPECT_EQ(samples_to_le_bytes(samples),
            (std::vector<std::uint8_t>{0xFE, 0xFF, 0, 0, 1, 0, 0xFF, 0x7F, 0x00, 0x80, 0x34, 0x12}));
  EXPECT_TRUE(samples_to_le_bytes({}).empty());
}

TEST(ServerMessages, ReadsEveryKind) {
  struct Row {
    const char* name;
    std::string text;
    ServerMessage expected;
  };
  // Integers are taken up to the last value of their type, 18446744073709551615 for seq and
  // 4294967295 for keytermsApplied, so they must not pass through a double. The type may follow
  // other members, as in the partial. A final without commands or deleteLast gets an empty list
  // and false. Members that the message's kind does not use are skipped unread, which is why a
  // closed message with a textual seq still passes.
  const std::vector<Row> rows = {
      {"ready", R"({"type":"session.ready","sessionId":"s","provider":"elevenlabs","keytermsApplied":4294967295})",
       SessionReady{"s", Provider::elevenlabs, 4294967295u}},
      {"partial with an extra key and trailing white space",
       "{\"seq\":3,\"text\":\"hej\",\"type\":\"transcript.partial\",\"extra\":{\"x\":[1,2]}}\n \t\r",
       TranscriptPartial{3, "hej"}},
      {"final with defaults",
       R"({"type":"transcript.final","seq":18446744073709551615,"text":"Hej.","rawText":"hej","latencyMs":{"provider":5,"postproc":6}})",
       TranscriptFinal{18446744073709551615u, "Hej.", "hej", {}, false, {5, 6}}},
      {"final with commands and deleteLast",
       R"({"type":"transcript.final","seq":1,"text":"","rawText":"stryk det","commands":[{"kind":"delete","token":"stryk det","x":1}],"deleteLast":true,"latencyMs":{"provider":0,"postproc":0,"z":null}})",
       TranscriptFinal{1, "", "stryk det", {{"delete", "stryk det"}}, true, {0, 0}}},
      {"error", R"({"type":"session.error","code":"SESSION_TIMEOUT","message":"m","retryable":false})",
       SessionError{ErrorCode::session_timeout, "m", false}},
      {"closed with the keys of other kinds ignored",
       R"({"type":"session.closed","reason":"done","seq":"not a number","text":null})",
       SessionClosed{"done"}},
      {"repeated unknown key is ignored", R"({"type":"session.closed","reason":"r","x":1,"x":2})",
       SessionClosed{"r"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = decode_server_message(row.text);
    // Stops before a refused result is dereferenced, and shows the reason.
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, row.expected);
  }
}

TEST(ServerMessages, RefusesAnythingOff) {
  struct Row {
    const char* name;
    std::string text;
  };
  // The integer rows judge how the number is written as well as its value: 3.0 and 1e3 are whole
  // numbers but are refused. Each limit is exceeded by one, the counterpart of the largest values
  // accepted above. deleteLast may be absent but not null, and a repeat is refused for known
  // members, also inside latencyMs. The last row nests 300 arrays under an unknown key, so skipped
  // members are held to the depth limit too.
  const std::vector<Row> rows = {
      {"empty", ""},
      {"not an object", R"(["session.closed","r"])"},
      {"second value", R"({"type":"session.closed","reason":"r"} {})"},
      {"trailing text", R"({"type":"session.closed","reason":"r"}x)"},
      {"byte-order mark", "\xEF\xBB\xBF{\"type\":\"session.closed\",\"reason\":\"r\"}"},
      {"no type", R"({"reason":"r"})"},
      {"type twice", R"({"type":"session.closed","type":"session.closed","reason":"r"})"},
      {"type not a string", R"({"type":1,"reason":"r"})"},
      {"unknown type", R"({"type":"session.opened","reason":"r"})"},
      {"type in another case", R"({"type":"Session.Closed","reason":"r"})"},
      {"member twice", R"({"type":"session.closed","reason":"r","reason":"s"})"},
      {"required member missing", R"({"type":"session.closed"})"},
      {"null string", R"({"type":"session.closed","reason":null})"},
      {"seq fraction", R"({"type":"transcript.partial","seq":3.0,"text":"a"})"},
      {"seq exponent", R"({"type":"transcript.partial","seq":1e3,"text":"a"})"},
      {"seq negative", R"({"type":"transcript.partial","seq":-1,"text":"a"})"},
      {"seq string", R"({"type":"transcript.partial","seq":"3","text":"a"})"},
      {"seq beyond 64 bits", R"({"type":"transcript.partial","seq":18446744073709551616,"text":"a"})"},
      {"keytermsApplied beyond 32 bits",
       R"({"type":"session.ready","sessionId":"s","provider":"quillor","keytermsApplied":4294967296})"},
      {"unknown provider",
       R"({"type":"session.ready","sessionId":"s","provider":"Quillor","keytermsApplied":0})"},
      {"unknown code", R"({"type":"session.error","code":"TEAPOT","message":"m","retryable":true})"},
      {"retryable not boolean", R"({"type":"session.error","code":"INTERNAL","message":"m","retryable":1})"},
      {"deleteLast null",
       R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","deleteLast":null,"latencyMs":{"provider":1,"postproc":1}})"},
      {"latency missing", R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a"})"},
      {"latency member fractional",
       R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","latencyMs":{"provider":1.5,"postproc":1}})"},
      {"latency member twice",
       R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","latencyMs":{"provider":1,"provider":2,"postproc":1}})"},
      {"command without token",
       R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","commands":[{"kind":"k"}],"latencyMs":{"provider":1,"postproc":1}})"},
      {"commands not a list",
       R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","commands":{},"latencyMs":{"provider":1,"postproc":1}})"},
      {"invalid UTF-8", "{\"type\":\"session.closed\",\"reason\":\"\xC3\x28\"}"},
      {"nested too deep", std::string(R"({"type":"session.closed","reason":"r","x":)") +
                              std::string(300, '[') + std::string(300, ']') + "}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = decode_server_message(row.text);
    EXPECT_FALSE(got.ok());
    // The length test leaves out the empty row: searching for an empty string succeeds at position
    // 0 and would look like a quotation.
    if (!got.ok() && row.text.size() > 8) {
      // Descriptions go to logs: they never quote the input.
      EXPECT_EQ(got.error().chain().find(row.text), std::string::npos);
    }
  }
}

TEST(ServerMessages, RefusalsNameTheMember) {
  // Two halves of a valid final message. A row puts one member between them or replaces the second
  // half, so that member is the single thing wrong. The first half ends in a comma and the second
  // closes the object.
  const std::string final_head = R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a",)";
  const std::string latency = R"("latencyMs":{"provider":1,"postproc":1}})";
  struct Row {
    const char* name;
    std::string text;
    const char* refusal;
  };
  // Members are named by their path from the root, with list positions counted from 0, so a
  // command lacking its token is reported as /commands/0/token. Wrong types are described by kind
  // and ranges by their limits; the offending value, such as -1, does not appear.
  const std::vector<Row> rows = {
      {"missing", R"({"type":"session.closed"})", "missing member /reason"},
      {"repeated", R"({"type":"session.closed","reason":"r","reason":"s"})",
       "member /reason occurs more than once"},
      {"wrong type", R"({"type":"session.closed","reason":1})",
       "member /reason must be a string, not an integer"},
      {"out of range", R"({"type":"transcript.partial","seq":-1,"text":"a"})",
       "member /seq is not an integer within 0 to 18446744073709551615"},
      {"not a list", final_head + R"("commands":{},)" + latency, "member /commands must be an array"},
      {"element not an object", final_head + R"("commands":[1],)" + latency,
       "member /commands/0 must be an object"},
      {"element member", final_head + R"("commands":[{"kind":"k"}],)" + latency,
       "missing member /commands/0/token"},
      {"latency not an object", final_head + R"("latencyMs":[]})", "member /latencyMs must be an object"},
      {"latency member", final_head + R"("latencyMs":{"provider":1}})",
       "missing member /latencyMs/postproc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = decode_server_message(row.text);
    ASSERT_FALSE(got.ok());
    // The comparison is exact, so changed wording or added context must be changed here as well.
    EXPECT_EQ(got.error().chain(), row.refusal);
  }
}

}  // namespace
}  // namespace quillor
