#pragma once
// Inside the test gateway: the server's state, shared by test_gateway.cpp (acceptance, records,
// the public members) and the translation unit of each stream type (test_gateway_plain.cpp,
// test_gateway_tls.cpp), since Beast's WebSocket code compiles once per stream type and slowly.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "gateway/test_gateway.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"

namespace quillor::test_gateway {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string base64(std::string_view bytes);
// The "type" of a JSON text message, "?" when it has none.
std::string type_of(const std::string& text);
std::optional<Cue> cue_of(const std::string& type);

struct TestGateway::Impl {
  GatewayOptions options;
  std::shared_ptr<Clock> clock;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ConnectionRecord> records;
  std::map<std::size_t, Sender<Action>> live;
  std::ofstream record_file;
  std::optional<ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::shared_ptr<tcp::socket>> hanging;  // io thread only
  std::thread thread;
  std::uint16_t port = 0;
  bool stopped = false;

  template <class F>
  void update(F&& f) {
    {
      std::unique_lock lock(mutex);
      f();
    }
    changed.notify_all();
  }

  void write_line(const OrderedJson& j) {
    if (!record_file.is_open()) return;
    record_file << j.dump() << '\n';
    record_file.flush();
  }

  ConnectionScript script_for(std::size_t index) {
    std::unique_lock lock(mutex);
    return index < options.scripts.size() ? options.scripts[index] : options.fallback;
  }

  std::size_t add_connection() {
    std::size_t index = 0;
    update([&] {
      index = records.size();
      ConnectionRecord r;
      r.index = index;
      r.accepted_at = clock->now();
      records.push_back(std::move(r));
      write_line({{"connection", index}, {"event", "accepted"}});
    });
    return index;
  }

  void end_connection(std::size_t index) {
    update([&] {
      records[index].ended = true;
      live.erase(index);
      write_line({{"connection", index}, {"event", "ended"}});
    });
  }

  Task<void> accept_loop();
  Task<void> serve(std::size_t index, tcp::socket socket);
  // What follows acceptance on each kind of stream; the caller ends the connection's record.
  Task<void> serve_plain(std::size_t index, ConnectionScript script, tcp::socket socket);
  Task<void> serve_tls(std::size_t index, ConnectionScript script, tcp::socket socket);
  // The upgrade and the scripted conversation (test_gateway_ws.hpp).
  template <class Stream>
  Task<void> serve_http(std::size_t index, ConnectionScript script, Stream stream);

  static void react(const ConnectionScript& script, Cue cue, const Sender<Action>& tx) {
    for (const auto& [c, actions] : script.reactions)
      if (c == cue)
        for (const auto& a : actions) tx.send(a);
  }

  template <class Ws>
  static Task<void> write_loop(std::shared_ptr<Ws> ws, Receiver<Action> rx);
};

}  // namespace quillor::test_gateway
