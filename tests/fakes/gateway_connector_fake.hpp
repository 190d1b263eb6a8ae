#pragma once
// An in-memory gateway: connections that answer the session's start with "session.ready", its
// commit with a final transcript and its end with "session.closed". Every connection attempt and
// every send is one step; the step numbered `fail_at` fails (the attempt is refused, the send
// breaks the connection), so a test can loop over every place a session can fail.
//
// Thread contract: used from the session task's executor only.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "stream/transport.hpp"

namespace quillor::fakes {

class FakeGatewayConnector final : public GatewayConnector {
 public:
  explicit FakeGatewayConnector(std::optional<int> fail_at = std::nullopt) : fail_at_(fail_at) {}

  std::shared_ptr<PendingConnect> start(const boost::asio::any_io_executor&, GatewayEndpoint,
                                        std::string, Sender<ConnectResult> done) override {
    ++attempts_;
    if (step()) {
      done.send(ConnectResult(Err("connection refused")));
    } else {
      done.send(ConnectResult(std::unique_ptr<GatewayConnection>(new Connection(*this))));
    }
    return std::make_shared<Pending>();
  }

  int steps() const { return steps_; }
  int attempts() const { return attempts_; }

 private:
  struct Pending final : PendingConnect {
    void abandon() override {}
  };

  class Connection final : public GatewayConnection {
   public:
    explicit Connection(FakeGatewayConnector& owner) : owner_(owner) {
      auto [tx, rx] = make_queue<IncomingFrame>();
      tx_ = std::move(tx);
      rx_ = std::move(rx);
    }
    Task<Result<void>> send_text(std::string_view text) override {
      if (owner_.step()) co_return fail();
      if (text.find("\"session.start\"") != std::string_view::npos) {
        push(
            R"({"type":"session.ready","sessionId":"s","provider":"quillor","keytermsApplied":0})");
      } else if (text.find("\"audio.commit\"") != std::string_view::npos) {
        push(R"({"type":"transcript.final","seq":1,"text":"Hej.","rawText":"hej","commands":[],)"
             R"("deleteLast":false,"latencyMs":{"provider":1,"postproc":1}})");
      } else if (text.find("\"session.end\"") != std::string_view::npos) {
        push(R"({"type":"session.closed","reason":"done"})");
        end(IncomingFrame::Kind::end, "");
      }
      co_return Ok();
    }
    Task<Result<void>> send_binary(std::span<const std::uint8_t>) override {
      if (owner_.step()) co_return fail();
      co_return Ok();
    }
    Receiver<IncomingFrame>& incoming() override { return rx_; }
    void drop() override { end(IncomingFrame::Kind::error, "dropped"); }

   private:
    Result<void> fail() {
      end(IncomingFrame::Kind::error, "connection reset");
      return Err("connection reset");
    }
    void push(std::string text) {
      if (!ended_) tx_.send(IncomingFrame{IncomingFrame::Kind::text, std::move(text)});
    }
    void end(IncomingFrame::Kind kind, std::string why) {
      if (ended_) return;
      ended_ = true;
      tx_.send(IncomingFrame{kind, std::move(why)});
      tx_.release();
    }
    FakeGatewayConnector& owner_;
    Sender<IncomingFrame> tx_;
    Receiver<IncomingFrame> rx_;
    bool ended_ = false;
  };

  // Counts one step; true when it is the one that fails.
  bool step() { return fail_at_ && ++steps_ == *fail_at_; }

  std::optional<int> fail_at_;
  int steps_ = 0;
  int attempts_ = 0;
};

}  // namespace quillor::fakes
