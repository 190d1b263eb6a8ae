// The test gateway: scripts, records, acceptance and the public members. The WebSocket side of
// each stream type is in test_gateway_plain.cpp and test_gateway_tls.cpp.
#include "gateway/test_gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>

#include <fmt/format.h>

#include "gateway/test_gateway_impl.hpp"

namespace quillor::test_gateway {

// Runs a scripted WebSocket server on one background thread and keeps a record of what its clients
// do. start() listens and spawns accept_loop(), which hands each accepted socket to its own
// serve() coroutine, and that follows the script chosen by connection index. Test threads and the
// io thread meet in Impl: once the thread runs, the records, the live senders and the fallback
// script are guarded by its mutex, and changes made through update() wake wait_for(). The JSON
// readers at the end fill GatewayOptions, so they have to run before start() takes the options
// over.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the
    // neighbouring bits.
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. "Ma" gives n = 0x4D6100 and the sextets 19, 22, 4, so "TWE=";
  // "M" alone gives "TQ==".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Bad JSON, a non-object and a missing or non-string type all end up as "?", which cue_of() maps
// to no cue: such a frame is recorded but triggers nothing.
std::string type_of(const std::string& text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->value.is_object()) return "?";
  auto it = parsed->value.find("type");
  if (it == parsed->value.end() || !it->is_string()) return "?";
  return it->get<std::string>();
}

// Cue::open and Cue::binary have no message type, so they can't come from here; serve_http()
// raises them itself.
std::optional<Cue> cue_of(const std::string& type) {
  if (type == "session.start") return Cue::session_start;
  if (type == "audio.commit") return Cue::audio_commit;
  if (type == "session.cancel") return Cue::session_cancel;
  if (type == "session.end") return Cue::session_end;
  return std::nullopt;
}

namespace {

// Taking the JSON type as parameter lets callers pass a braced list of key/value pairs, which
// becomes an object. dump() without an indent keeps the frame on one line.
std::string compact(const OrderedJson& j) {
  return j.dump();
}

}  // namespace

// ---- actions and scripts ----

Action Action::raw(std::string text) {
  return {Kind::send_text, std::move(text)};
}
Action Action::ready(std::uint32_t keyterms_applied) {
  return raw(compact({{"type", "session.ready"},
                      {"sessionId", "test-gateway-session"},
                      {"provider", "quillor"},
                      {"keytermsApplied", keyterms_applied}}));
}
Action Action::partial(std::string text, std::uint64_t seq) {
  return raw(compact({{"type", "transcript.partial"}, {"seq", seq}, {"text", std::move(text)}}));
}
Action Action::final_text(std::string text, bool delete_last, std::uint64_t seq) {
  // The text is needed for both "text" and "rawText", so it is copied here rather than moved. The
  // command list and the latencies are fixed values.
  OrderedJson j = {{"type", "transcript.final"},
                   {"seq", seq},
                   {"text", text},
                   {"rawText", text},
                   {"commands", OrderedJson::array()},
                   {"deleteLast", delete_last},
                   {"latencyMs", {{"provider", 120}, {"postproc", 8}}}};
  return raw(compact(j));
}
Action Action::error(std::string code, std::string message, bool retryable) {
  return raw(compact({{"type", "session.error"},
                      {"code", std::move(code)},
                      {"message", std::move(message)},
                      {"retryable", retryable}}));
}
Action Action::closed(std::string reason) {
  return raw(compact({{"type", "session.closed"}, {"reason", std::move(reason)}}));
}
// The kind alone drives write_loop() here; the text stays empty and is not looked at.
Action Action::close() {
  return {Kind::close, {}};
}
Action Action::drop() {
  return {Kind::drop, {}};
}

ConnectionScript ConnectionScript::echo_final(std::string final_text,
                                              std::vector<std::string> partials, bool delete_last) {
  ConnectionScript s;
  s.on(Cue::session_start, {Action::ready()});
  std::vector<Action> answer;
  // Partials and the final share one numbering. Two partials get 1 and 2, and the increment leaves
  // 3 for the final; without partials the final gets 1.
  std::uint64_t seq = 1;
  for (auto& p : partials) answer.push_back(Action::partial(std::move(p), seq++));
  answer.push_back(Action::final_text(std::move(final_text), delete_last, seq));
  s.on(Cue::audio_commit, std::move(answer));
  s.on(Cue::session_end, {Action::closed("client_end")});
  return s;
}

// ---- records ----

std::vector<std::string> ConnectionRecord::text_types() const {
  std::vector<std::string> out;
  for (const auto& f : frames)
    if (f.text) out.push_back(type_of(f.data));
  return out;
}
std::vector<std::string> ConnectionRecord::frame_kinds() const {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.text ? type_of(f.data) : "binary");
  return out;
}
std::vector<std::string> ConnectionRecord::texts() const {
  std::vector<std::string> out;
  for (const auto& f : frames)
    if (f.text) out.push_back(f.data);
  return out;
}
std::size_t ConnectionRecord::binary_count() const {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.text ? 0 : 1;
  return n;
}
// Every binary frame yields a block, even an empty one, so the block positions match the order of
// the binary frames.
std::vector<std::vector<std::int16_t>> ConnectionRecord::blocks() const {
  std::vector<std::vector<std::int16_t>> out;
  for (const auto& f : frames) {
    if (f.text) continue;
    // Integer division leaves out an odd last byte: 5 bytes make 2 samples, which also keeps 2 * i
    // + 1 within the data.
    std::vector<std::int16_t> block(f.data.size() / 2);
    for (std::size_t i = 0; i < block.size(); ++i) {
      const auto lo = static_cast<unsigned char>(f.data[2 * i]);
      const auto hi = static_cast<unsigned char>(f.data[2 * i + 1]);
      // Built from unsigned bytes, so the result doesn't depend on the host's byte order. FE FF
      // gives 0xFFFE, which is the sample -2.
      block[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    out.push_back(std::move(block));
  }
  return out;
}

// ---- the server ----

Task<void> TestGateway::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // Any accept error ends the loop for good.
    if (ec) co_return;
    // The record is added before serve() is spawned, so records[index] exists by the time the
    // coroutine uses it, and indexes follow the order of acceptance.
    const auto index = add_connection();
    // Detached, so a long conversation doesn't hold up the next accept.
    asio::co_spawn(io, serve(index, std::move(socket)), asio::detached);
  }
}

Task<void> TestGateway::Impl::serve(std::size_t index, tcp::socket socket) {
  // script_for() returns a copy made under the lock; a later set_fallback() doesn't change a
  // connection that already has its script.
  const auto script = script_for(index);
  // Even a refused connection leaves a record, marked as ended but with no target and no upgrade.
  if (script.admission == Admission::refuse) {
    boost::system::error_code ec;
    socket.close(ec);
    end_connection(index);
    co_return;
  }
  if (script.admission == Admission::accept_and_hang) {
    // Destroying the socket would close it, so it is parked in `hanging` to keep the client
    // waiting. end_connection() is not called, and the record's `ended` stays false.
    hanging.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    co_return;
  }
  if (tls)
    co_await serve_tls(index, script, std::move(socket));
  else
    co_await serve_plain(index, script, std::move(socket));
  // Done here once for all the ways out of the stream coroutines, such as a failed TLS handshake,
  // a rejected upgrade or a finished conversation.
  end_connection(index);
}

// Everything that can be reported as an error happens before the thread is started, so a failed
// start leaves no thread to join.
Result<std::unique_ptr<TestGateway>> TestGateway::start(GatewayOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->clock = options.clock ? options.clock : std::make_shared<SteadyClock>();
  if (options.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    impl->tls->use_certificate_chain_file(options.tls->certificate_chain, ec);
    if (ec) return Err(fmt::format("loading the certificate chain: {}", ec.message()));
    impl->tls->use_private_key_file(options.tls->private_key, ssl::context::pem, ec);
    if (ec) return Err(fmt::format("loading the private key: {}", ec.message()));
  }
  if (!options.record_path.empty()) {
    impl->record_file.open(options.record_path, std::ios::out | std::ios::trunc);
    if (!impl->record_file) return Err(fmt::format("cannot write {}", options.record_path));
  }
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  // Each step runs only if the one before succeeded, so `ec` still holds the first failure when it
  // is reported.
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(fmt::format("listening on 127.0.0.1: {}", ec.message()));
  // With options.port 0 the system picks the port at bind, so the real number has to be read back
  // from the acceptor.
  impl->port = impl->acceptor.local_endpoint().port();
  // Moved only after the last use of `options` above, and before the thread exists, so no lock is
  // needed.
  impl->options = std::move(options);
  // Spawned before run() is called: an io_context without work would return from run() at once and
  // the thread would end.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // The thread borrows Impl through a plain pointer. That holds because the destructor calls
  // stop(), which joins the thread before impl_ is released.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<TestGateway>(new TestGateway(std::move(impl)));
}

TestGateway::TestGateway(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestGateway::~TestGateway() {
  stop();
}

// The first call does the work and later ones return at the flag, so a test may stop the gateway
// itself before the destructor does. The records stay readable afterwards.
void TestGateway::stop() {
  {
    // The lock covers just the flag. Holding it through join() could deadlock, since the io thread
    // takes the same mutex in update().
    std::unique_lock lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  Impl* raw = impl_.get();
  // Posted because the acceptor and `hanging` belong to the io thread. io.stop() then makes run()
  // return without waiting for open conversations, whose records may therefore never be marked as
  // ended.
  asio::post(raw->io, [raw] {
    boost::system::error_code ec;
    raw->acceptor.close(ec);
    for (auto& s : raw->hanging) s->close(ec);
    raw->io.stop();
  });
  if (raw->thread.joinable()) raw->thread.join();
}

// Set before the thread starts and not changed afterwards, so it is read without the lock; the
// same goes for `tls` in secure().
std::uint16_t TestGateway::port() const {
  return impl_->port;
}
bool TestGateway::secure() const {
  return impl_->tls.has_value();
}

std::string TestGateway::url(std::string_view host, std::string_view path) const {
  return fmt::format("{}://{}:{}{}", secure() ? "wss" : "ws", host, port(), path);
}

// Returns a snapshot, copied with all frames under the lock; it doesn't follow later changes.
std::vector<ConnectionRecord> TestGateway::connections() const {
  std::unique_lock lock(impl_->mutex);
  return impl_->records;
}

std::size_t TestGateway::connection_count() const {
  std::unique_lock lock(impl_->mutex);
  return impl_->records.size();
}

std::size_t TestGateway::frame_count(std::size_t connection) const {
  std::unique_lock lock(impl_->mutex);
  return connection < impl_->records.size() ? impl_->records[connection].frames.size() : 0;
}

std::size_t TestGateway::binary_count(std::size_t connection) const {
  std::unique_lock lock(impl_->mutex);
  return connection < impl_->records.size() ? impl_->records[connection].binary_count() : 0;
}

void TestGateway::set_fallback(ConnectionScript script) {
  std::unique_lock lock(impl_->mutex);
  impl_->options.fallback = std::move(script);
}

// Goes through the same queue as the scripted reactions, so write_loop() sends both kinds one
// after another. serve_http() adds the `live` entry after the upgrade and removes it when reading
// ends.
bool TestGateway::act(std::size_t connection, Action action) {
  std::unique_lock lock(impl_->mutex);
  auto it = impl_->live.find(connection);
  if (it == impl_->live.end()) return false;
  return it->second.send(std::move(action));
}

bool TestGateway::wait_for(const std::function<bool(const std::vector<ConnectionRecord>&)>& done,
                           std::chrono::milliseconds timeout) const {
  // `done` runs with the mutex held, so it must look only at the records it is given: calling a
  // locking member such as frame_count() from it would deadlock.
  std::unique_lock lock(impl_->mutex);
  // The condition is tested before the first wait and once more at the timeout, so the result says
  // whether it held at that last check.
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->records); });
}

// ---- scripts from JSON ----

namespace {

// Keys are tried in the order below and the first match wins. A text key with a non-string value
// matches nothing and ends as "unknown action".
Result<Action> read_action(const OrderedJson& j) {
  if (!j.is_object()) return Err("an action must be an object");
  // {"ready":5} reports 5 applied keyterms; a value that isn't an unsigned number, such as true,
  // counts as 0.
  if (j.contains("ready"))
    return Action::ready(j["ready"].is_number_unsigned() ? j["ready"].get<std::uint32_t>() : 0);
  if (j.contains("partial") && j["partial"].is_string())
    return Action::partial(j["partial"].get<std::string>());
  if (j.contains("final") && j["final"].is_string())
    return Action::final_text(j["final"].get<std::string>(), j.value("deleteLast", false));
  if (j.contains("error") && j["error"].is_string())
    return Action::error(j["error"].get<std::string>(), j.value("message", std::string()),
                         j.value("retryable", false));
  if (j.contains("closed") && j["closed"].is_string())
    return Action::closed(j["closed"].get<std::string>());
  if (j.contains("raw") && j["raw"].is_string()) return Action::raw(j["raw"].get<std::string>());
  // For close and drop the key's presence is enough; the value is not read.
  if (j.contains("close")) return Action::close();
  if (j.contains("drop")) return Action::drop();
  return Err("unknown action");
}

// An empty object is a valid script: it admits the upgrade and reacts to nothing. Values of the
// wrong type throw from the JSON library and are caught in read_scripts().
Result<ConnectionScript> read_script(const OrderedJson& j) {
  if (!j.is_object()) return Err("a script must be an object");
  ConnectionScript s;
  const std::string admission = j.value("admission", std::string("upgrade"));
  static const std::map<std::string, Admission> kAdmissions = {
      {"upgrade", Admission::upgrade},
      {"refuse", Admission::refuse},
      {"reject", Admission::reject},
      {"accept-and-close", Admission::accept_and_close},
      {"accept-and-hang", Admission::accept_and_hang}};
  auto a = kAdmissions.find(admission);
  if (a == kAdmissions.end()) return Err(fmt::format("unknown admission {}", admission));
  s.admission = a->second;
  // Read for every admission, but serve_http() uses it only for "reject".
  s.status = j.value("status", 401u);
  if (j.contains("dropAfterFrames")) s.drop_after_frames = j["dropAfterFrames"].get<std::size_t>();
  static const std::map<std::string, Cue> kCues = {{"open", Cue::open},
                                                   {"session.start", Cue::session_start},
                                                   {"audio.commit", Cue::audio_commit},
                                                   {"session.cancel", Cue::session_cancel},
                                                   {"session.end", Cue::session_end},
                                                   {"binary", Cue::binary}};
  if (j.contains("on")) {
    if (!j["on"].is_object()) return Err("\"on\" must be an object");
    for (const auto& [key, list] : j["on"].items()) {
      auto c = kCues.find(key);
      if (c == kCues.end()) return Err(fmt::format("unknown cue {}", key));
      if (!list.is_array()) return Err("a cue's actions must be a list");
      std::vector<Action> actions;
      for (const auto& item : list) {
        auto action = read_action(item);
        if (!action) return Err(std::move(action).error());
        actions.push_back(std::move(*action));
      }
      s.on(c->second, std::move(actions));
    }
  }
  return s;
}

}  // namespace

// Scripts are appended to those already in `options`, while a fallback replaces the old one.
// Scripts read before a bad one stay in place, so don't use `options` after an error.
Result<void> read_scripts(const OrderedJson& value, GatewayOptions& options) {
  if (!value.is_object()) return Err("the script file must hold an object");
  // Turns type errors thrown by the JSON accessors, for example on "status":"x", into an ordinary
  // error result.
  try {
    if (value.contains("scripts")) {
      for (const auto& item : value["scripts"]) {
        auto s = read_script(item);
        if (!s) return Err(std::move(s).error());
        options.scripts.push_back(std::move(*s));
      }
    }
    if (value.contains("fallback")) {
      auto s = read_script(value["fallback"]);
      if (!s) return Err(std::move(s).error());
      options.fallback = std::move(*s);
    }
  } catch (const std::exception& e) {
    return Err(fmt::format("bad script: {}", e.what()));
  }
  return Ok();
}

}  // namespace quillor::test_gateway
