/*
 * Reads one HTTP request, answers it as the script says and, after an upgrade, holds the
 * conversation. serve_http() reads and records frames, while a detached write_loop() does the
 * sending; a queue of actions joins them, fed by react() and by act() from test threads. Both
 * coroutines run on the io thread and share the stream.
 */
#pragma once
// Inside the test gateway: the upgrade and the scripted conversation over one stream type.
// Included only by test_gateway_plain.cpp and test_gateway_tls.cpp.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "gateway/test_gateway_impl.hpp"

namespace quillor::test_gateway {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

template <class Stream>
Task<void> TestGateway::Impl::serve_http(std::size_t index, ConnectionScript script,
                                         Stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [rec, rn] = co_await http::async_read(stream, buffer, request, kTuple);
  (void)rn;
  if (rec) co_return;
  // Recorded before the admission is decided, so rejected requests show their target too. A
  // missing Authorization header is stored as an empty string.
  update([&] {
    records[index].target = std::string(request.target());
    records[index].authorization = std::string(request[http::field::authorization]);
    write_line({{"connection", index},
                {"event", "request"},
                {"target", records[index].target},
                {"authorization", records[index].authorization}});
  });

  // A request that isn't a WebSocket upgrade gets 400, whatever the script admits.
  if (script.admission == Admission::reject || !websocket::is_upgrade(request)) {
    const unsigned status = script.admission == Admission::reject ? script.status : 400;
    http::response<http::string_body> response{static_cast<http::status>(status),
                                               request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = "refused by the test gateway";
    response.keep_alive(false);
    // Computes Content-Length from the body, so it has to follow the body assignment.
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, response, kTuple);
    (void)wec;
    (void)wn;
    beast::get_lowest_layer(stream).close();
    co_return;
  }

  // Shared because the reader and write_loop() both use the stream and either may finish last.
  auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  auto [aec] = co_await ws->async_accept(request, kTuple);
  if (aec) co_return;
  update([&] {
    records[index].upgraded = true;
    write_line({{"connection", index}, {"event", "upgraded"}});
  });
  if (script.admission == Admission::accept_and_close) {
    auto [cec] = co_await ws->async_close(websocket::close_code::normal, kTuple);
    (void)cec;
    beast::get_lowest_layer(*ws).close();
    co_return;
  }

  // A WebSocket stream allows one write at a time, so messages are queued for a single writer
  // instead of being sent from here.
  auto [tx, rx] = make_queue<Action>();
  update([&] { live[index] = tx; });
  asio::co_spawn(io, write_loop(ws, std::move(rx)), asio::detached);
  react(script, Cue::open, tx);

  std::size_t frames = 0;
  for (;;) {
    beast::flat_buffer in;
    auto [ec, n] = co_await ws->async_read(in, kTuple);
    (void)n;
    if (ec) break;
    RecordedFrame frame{ws->got_text(), beast::buffers_to_string(in.data())};
    const std::string type = frame.text ? type_of(frame.data) : std::string();
    // Recorded before any reaction, so a test that sees the answer also finds the frame that
    // caused it.
    update([&] {
      OrderedJson line = {{"connection", index}, {"event", frame.text ? "text" : "binary"}};
      if (frame.text)
        line["text"] = frame.data;
      else
        line["data"] = base64(frame.data);
      write_line(line);
      records[index].frames.push_back(frame);
    });
    ++frames;
    // Checked before reacting: with a limit of 3, the third frame is recorded but not answered. A
    // limit of 0 acts like 1, as a frame must arrive first.
    if (script.drop_after_frames && frames >= *script.drop_after_frames) {
      beast::get_lowest_layer(*ws).close();
      break;
    }
    if (!frame.text) {
      react(script, Cue::binary, tx);
    } else if (auto cue = cue_of(type)) {
      react(script, *cue, tx);
    }
  }
  // From here on act() returns false for this connection.
  update([&] { live.erase(index); });
}

template <class Ws>
Task<void> TestGateway::Impl::write_loop(std::shared_ptr<Ws> ws, Receiver<Action> rx) {
  for (;;) {
    auto action = co_await rx.receive();
    if (!action) co_return;
    switch (action->kind) {
      case Action::Kind::send_text: {
        ws->text(true);
        // `action` lives in the coroutine frame, so its text outlasts the write.
        auto [ec, n] = co_await ws->async_write(asio::buffer(action->text), kTuple);
        (void)n;
        if (ec) co_return;
        break;
      }
      case Action::Kind::close: {
        auto [ec] = co_await ws->async_close(websocket::close_code::normal, kTuple);
        (void)ec;
        break;
      }
      case Action::Kind::drop:
        // Closing the TCP layer skips the close frame and also ends the pending read in
        // serve_http().
        beast::get_lowest_layer(*ws).close();
        co_return;
    }
  }
}

}  // namespace quillor::test_gateway
