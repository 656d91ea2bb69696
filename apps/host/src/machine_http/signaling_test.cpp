// The signaling connection against a scripted TLS/WebSocket server: opening, the receive thread,
// sending and closing.
#include "machine_http/signaling.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "scripted_server.hpp"

namespace zelvo::machine_http {
namespace {

using devserver::MachineRoot;
using devserver::ScriptedConnection;
using devserver::ScriptedServer;

constexpr std::string_view kAuthenticated = R"({"features":{"endToEnd":1},"type":"authenticated"})";

// A JSON text of exactly `size` bytes: {"type":"note","x":"…"}.
std::string message_of_size(std::size_t size) {
  const std::string head = R"({"type":"note","x":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Serves the ticket request and the upgrade, checks "authenticate", then hands the WebSocket to
// `after_upgrade`. `first` is sent as the first message (nothing when empty).
class Signaling : public ::testing::Test {
 protected:
  using AfterUpgrade = std::function<void(ScriptedConnection&)>;

  void serve(AfterUpgrade after_upgrade, std::string first = std::string(kAuthenticated),
             unsigned upgrade_status = 101, std::string ticket_body = R"({"ticket":"t-1"})") {
    server_ = ScriptedServer::start(kServerHost, [=, this](ScriptedConnection& c) {
      auto request = c.read_request();
      if (!request) return;
      if (request->target == "/v2/signaling-ticket") {
        c.respond(ticket_body.starts_with("{\"error") ? 403 : 200, ticket_body);
        return;
      }
      if (!request->upgrade || upgrade_status != 101) {
        c.respond(upgrade_status, "{}");
        return;
      }
      if (!c.accept_websocket(*request)) return;
      authenticate_ = c.read_message().value_or("");
      if (before_first_) before_first_();
      if (!first.empty()) c.send_text(first);
      after_upgrade(c);
    });
    ASSERT_NE(server_, nullptr);
    root_.route(kServerHost, server_->port(), server_->identity().ca_pem);
    auto session = open_server_session();
    ASSERT_TRUE(session.has_value());
    session_ = std::move(*session);
  }

  Result<OpenedSignaling> open() { return open_signaling_connection(session_, "access-1", clock_); }

  // Waits (bounded) for the receive thread to close the connection.
  static bool closes(machine_http::Signaling& s) {
    for (int i = 0; i < 500 && !s.closed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return s.closed();
  }
  // Waits (bounded) for the end of the inbound queue: the receive thread closes the connection
  // first and marks the queue finished just after, so the queue may lag the closed flag.
  static bool disconnects(machine_http::Signaling& s) {
    RealClock clock;
    return std::holds_alternative<InboundQueue::Disconnected>(
        s.take_until(clock, clock.now() + seconds(5)));
  }
  // Waits (bounded) for the next inbound value.
  static std::optional<json::Value> next(machine_http::Signaling& s) {
    RealClock clock;
    auto taken = s.take_until(clock, clock.now() + seconds(5));
    if (auto* v = std::get_if<json::Value>(&taken)) return std::move(*v);
    return std::nullopt;
  }

  MachineRoot root_;
  TestClock clock_;
  std::unique_ptr<ScriptedServer> server_;
  ServerSession session_;
  std::string authenticate_;
  std::function<void()> before_first_;
};

TEST_F(Signaling, AuthenticatesAndCarriesMessagesBothWays) {
  std::promise<std::string> envelopes;
  serve([&](ScriptedConnection& c) {
    // A data message in three fragments, then a whole one.
    c.send_text(R"({"payload":{"type":"secure_record"},)", false);
    c.send_text(R"("sequence":1,"sessionId":"s1",)", false);
    c.send_text(R"("type":"data"})", true);
    c.send_text(R"({"type":"data","sequence":2})");
    std::string got;
    for (int i = 0; i < 2; ++i) got += c.read_message().value_or("?") + "\n";
    envelopes.set_value(got);
    c.read_message();  // until the client closes
  });
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().code();
  EXPECT_EQ(authenticate_, R"({"ticket":"t-1","type":"authenticate"})");
  EXPECT_EQ(json::write(opened->authenticated, json::KeyOrder::ascending), kAuthenticated);
  auto& s = *opened->signaling;
  auto first = next(s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::write(*first, json::KeyOrder::ascending),
            R"({"payload":{"type":"secure_record"},"sequence":1,"sessionId":"s1","type":"data"})");
  ASSERT_TRUE(next(s).has_value());
  EXPECT_TRUE(std::holds_alternative<InboundQueue::Empty>(s.try_take()));

  std::uint64_t sequence = 0;
  const json::Value payload = json::Object{{"type", "secure_handshake"}, {"step", 2}};
  ASSERT_TRUE(send_session_envelope(s.connection(), sequence, "session-a", payload));
  ASSERT_TRUE(send_session_envelope(s.connection(), sequence, "session-b", payload));
  EXPECT_EQ(sequence, 2u);
  EXPECT_EQ(
      envelopes.get_future().get(),
      R"({"payload":{"step":2,"type":"secure_handshake"},"sequence":1,"sessionId":"session-a"})"
      "\n"
      R"({"payload":{"step":2,"type":"secure_handshake"},"sequence":2,"sessionId":"session-b"})"
      "\n");
  close_signaling_connection(s);
  EXPECT_TRUE(s.closed());
  EXPECT_TRUE(disconnects(s));
}

TEST_F(Signaling, OpeningFailures) {
  struct Case {
    const char* name;
    std::string first;
    unsigned upgrade_status;
    std::string ticket_body;
    std::string code;
  };
  const Case cases[] = {
      {"data first", R"({"type":"data","sessionId":"s","sequence":1,"payload":{}})", 101,
       R"({"ticket":"t"})", "machine_network_unavailable"},
      {"not json", "nope", 101, R"({"ticket":"t"})", "machine_network_unavailable"},
      {"upgrade refused", "", 403, R"({"ticket":"t"})", "machine_network_unavailable"},
      {"upgrade answered 200", "", 200, R"({"ticket":"t"})", "machine_network_unavailable"},
      {"no ticket", "", 101, R"({"ticket":5})", "machine_network_unavailable"},
      {"ticket refused", "", 101, R"({"error":"session_revoked"})", "session_revoked"},
  };
  for (const auto& c : cases) {
    serve([](ScriptedConnection& conn) { conn.read_message(); }, c.first, c.upgrade_status,
          c.ticket_body);
    auto opened = open();
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().code(), c.code) << c.name;
    server_.reset();
  }
}

TEST_F(Signaling, AuthenticatedLaterThanThreeSecondsIsTooLate) {
  before_first_ = [this] { clock_.advance(seconds(3) + milliseconds(1)); };
  serve([](ScriptedConnection& c) { c.read_message(); });
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), code::machine_network_unavailable);
}

TEST_F(Signaling, SenderThatOutrunsTheDriverEndsTheConnection) {
  // A message that is mostly one string holds about its text once parsed: 32 of these fit under
  // the queue's ceiling, the 33rd does not.
  constexpr std::size_t kMessage = kMaxSignalingMessageBytes - 4096;
  serve([](ScriptedConnection& conn) {
    const std::string m = message_of_size(kMessage);
    for (int i = 0; i < 33; ++i) conn.send_text(m);
    conn.send_text(R"({"type":"after"})");
    conn.read_message();
  });
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  auto& s = *opened->signaling;
  EXPECT_TRUE(closes(s));
  // What was queued before the ceiling is still delivered, then the queue ends.
  int delivered = 0;
  while (auto value = next(s)) {
    ++delivered;
    EXPECT_TRUE(value->is_object());
  }
  EXPECT_EQ(delivered, 32);
}

TEST_F(Signaling, TheQueueIsBoundedByWhatParsedMessagesHold) {
  // 2 MiB of small arrays hold about 12 times their text once parsed: counted by their text, 32
  // of them (about 800 MiB) would wait for the driver. Counted by what they hold, the queue takes
  // only as many as fit in its ceiling, and the connection ends.
  std::string arrays = R"({"type":"note","x":[)";
  while (arrays.size() + 8 < kMaxSignalingMessageBytes) arrays += "[0],";
  arrays += "[0]]}";
  const auto parsed = json::parse_strict(arrays);
  ASSERT_TRUE(parsed);
  const std::size_t held = json::footprint(*parsed);
  ASSERT_GT(held, 8 * arrays.size());
  const auto fit = static_cast<int>(kMaxQueuedSignalingBytes / (held + kQueuedMessageCost));
  // A copy: the script may still be writing when the client has closed and the test ends.
  serve([arrays](ScriptedConnection& conn) {
    for (int i = 0; i < 8; ++i) conn.send_text(arrays);
    conn.send_text(R"({"type":"after"})");
    conn.read_message();
  });
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  auto& s = *opened->signaling;
  EXPECT_TRUE(closes(s));
  int delivered = 0;
  while (auto value = next(s)) {
    ++delivered;
    EXPECT_FALSE(value->as_object().contains("type") &&
                 value->as_object().at("type").as_string() == "after");
  }
  EXPECT_EQ(delivered, fit);
  EXPECT_LT(fit, 8);
}

TEST_F(Signaling, ReceiveRulesCloseTheConnection) {
  // Under a loaded sanitizer run the receive thread may take a while to be scheduled; the clock
  // only moves once it has surely seen the first fragment.
  static constexpr auto kFirstFragmentSettle = std::chrono::milliseconds(500);
  struct Case {
    const char* name;
    std::function<void(ScriptedConnection&, TestClock&)> send;
    bool closes;
  };
  const Case cases[] = {
      {"binary", [](auto& c, auto&) { c.send_binary("{}"); }, true},
      {"invalid json", [](auto& c, auto&) { c.send_text("{\"a\":"); }, true},
      {"2 MiB", [](auto& c, auto&) { c.send_text(message_of_size(2'097'152)); }, false},
      {"2 MiB + 1", [](auto& c, auto&) { c.send_text(message_of_size(2'097'153)); }, true},
      {"fragments over 2 MiB",
       [](auto& c, auto&) {
         const std::string m = message_of_size(2'097'153);
         c.send_text(std::string_view(m).substr(0, 1'000'000), false);
         c.send_text(std::string_view(m).substr(1'000'000), true);
       },
       true},
      {"fragments within 3 s",
       [](auto& c, TestClock& clock) {
         c.send_text(R"({"type":)", false);
         // Give the receive thread time to take the first fragment before the clock moves.
         std::this_thread::sleep_for(kFirstFragmentSettle);
         clock.advance(seconds(3));
         c.send_text(R"("note"})", true);
       },
       false},
      {"fragments over 3 s",
       [](auto& c, TestClock& clock) {
         c.send_text(R"({"type":)", false);
         // Give the receive thread time to take the first fragment before the clock moves.
         std::this_thread::sleep_for(kFirstFragmentSettle);
         clock.advance(seconds(3) + milliseconds(1));
         c.send_text(R"("note"})", true);
       },
       true},
  };
  for (const auto& c : cases) {
    serve([&](ScriptedConnection& conn) {
      c.send(conn, clock_);
      conn.send_text(R"({"type":"after"})");
      conn.read_message();
    });
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << c.name;
    auto& s = *opened->signaling;
    if (c.closes) {
      EXPECT_TRUE(closes(s)) << c.name;
      // Nothing after the offending message was delivered.
      EXPECT_TRUE(disconnects(s)) << c.name;
    } else {
      auto value = next(s);
      ASSERT_TRUE(value.has_value()) << c.name;
      auto after = next(s);
      ASSERT_TRUE(after.has_value()) << c.name;
      EXPECT_EQ(json::write(*after, json::KeyOrder::ascending), R"({"type":"after"})") << c.name;
      EXPECT_FALSE(s.closed()) << c.name;
    }
    opened->signaling.reset();
    server_.reset();
  }
}

TEST_F(Signaling, PeerCloseEndsTheReceiveThreadAfterTheLastValue) {
  serve([](ScriptedConnection& c) { c.send_text(R"({"type":"last"})"); });
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  auto& s = *opened->signaling;
  EXPECT_TRUE(closes(s));
  auto last = next(s);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(disconnects(s));
}

TEST_F(Signaling, SendLimitsAndAFailedSendClosesTheConnection) {
  std::promise<std::size_t> received;
  serve([&](ScriptedConnection& c) {
    received.set_value(c.read_message().value_or("").size());
    c.read_message();
  });
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  auto& connection = opened->signaling->connection();

  const auto over = json::parse_strict(message_of_size(2'097'153));
  EXPECT_EQ(send_signaling_message(connection, *over).error(), code::machine_network_unavailable);
  EXPECT_FALSE(connection.closed());
  const auto exact = json::parse_strict(message_of_size(2'097'152));
  ASSERT_TRUE(send_signaling_message(connection, *exact));
  EXPECT_EQ(received.get_future().get(), 2'097'152u);

  // The sequence stops at 2^53 - 1.
  std::uint64_t sequence = kMaxEnvelopeSequence - 1;
  const json::Value payload = json::Object{{"type", "secure_record"}};
  ASSERT_TRUE(send_session_envelope(connection, sequence, "s", payload));
  EXPECT_EQ(sequence, kMaxEnvelopeSequence);
  EXPECT_EQ(send_session_envelope(connection, sequence, "s", payload).error(),
            code::machine_network_unavailable);
  EXPECT_EQ(sequence, kMaxEnvelopeSequence);
  EXPECT_FALSE(send_session_envelope(connection, sequence, "s", json::Value("not an object")));

  // The WebSocket fails underneath: the send fails, sets the closed flag, and the next send fails
  // at once.
  platform::websocket_close(connection.socket());
  EXPECT_EQ(send_signaling_message(connection, payload).error(), code::machine_network_unavailable);
  EXPECT_TRUE(connection.closed());
  EXPECT_EQ(send_signaling_message(connection, payload).error(), code::machine_network_unavailable);
}

// Frames the scripted server writes by hand on its TLS stream (a server's frames are unmasked).
const std::string kPingFrame("\x89\x04ping", 6);
const std::string kCloseFrame("\x88\x02\x03\xe8", 4);  // close, status 1000

TEST_F(Signaling, SendsAndReceivesAtOnceAndAnswersPingsMeanwhile) {
  // Large envelopes go up back to back while small messages and pings come down: the receive
  // thread takes messages and answers each ping (a write of its own) while a send may be under
  // way or waiting for the socket, and nothing is lost, reordered or held up on either side.
  constexpr int kRounds = 40;
  std::promise<std::vector<std::size_t>> sizes;
  serve([&](ScriptedConnection& c) {
    std::vector<std::size_t> got;
    for (int i = 0; i < kRounds; ++i) {
      c.write(kPingFrame);
      c.send_text(R"({"i":)" + std::to_string(i) + R"(,"type":"note"})");
      const auto message = c.read_message();
      if (!message) break;
      got.push_back(message->size());
    }
    sizes.set_value(got);
    c.read_message();  // until the client closes
  });
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().code();
  auto& s = *opened->signaling;

  const json::Value payload =
      json::Object{{"data", std::string(300'000, 'A')}, {"type", "secure_record"}};
  std::uint64_t sequence = 0;
  for (int i = 0; i < kRounds; ++i)
    ASSERT_TRUE(send_session_envelope(s.connection(), sequence, "s", payload)) << i;
  for (int i = 0; i < kRounds; ++i) {
    const auto note = next(s);
    ASSERT_TRUE(note.has_value()) << i;
    EXPECT_EQ(note->at("i").as_int64(), i);
  }
  auto got = sizes.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto received = got.get();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kRounds));
  // Every envelope whole: the same size but for the digits of its sequence.
  EXPECT_GT(received.front(), 300'000u);
  for (std::size_t i = 0; i < received.size(); ++i)
    EXPECT_EQ(received[i], received.front() + std::to_string(i + 1).size() - 1) << i;
  EXPECT_FALSE(s.closed());
  close_signaling_connection(s);
}

TEST_F(Signaling, AMessageThatTheSendingThreadReadsOffTheSocketStillReachesTheReceiveThread) {
  // While one thread sends without pause, the other waits for a message that comes only after
  // it answered the one before: whichever thread reads a message off the socket, the waiting
  // receive must return it, or the exchange stops.
  constexpr int kRounds = 50;
  serve([&](ScriptedConnection& c) {
    for (int i = 0; i < kRounds; ++i) {
      c.send_text(R"({"i":)" + std::to_string(i) + R"(,"type":"note"})");
      const std::string answer = R"({"i":)" + std::to_string(i) + R"(,"type":"answer"})";
      for (auto m = c.read_message(); m && *m != answer; m = c.read_message()) {
      }
    }
    while (c.read_message()) {
    }
  });
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().code();
  auto& s = *opened->signaling;
  struct Filler {
    std::atomic<bool> done{false};
    std::thread thread;
    ~Filler() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } filler;
  filler.thread = std::thread([&] {
    const json::Value message = json::Object{{"type", "filler"}};
    while (!filler.done.load() && send_signaling_message(s.connection(), message)) {
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const auto note = next(s);
    ASSERT_TRUE(note.has_value()) << i;
    EXPECT_EQ(note->at("i").as_int64(), i);
    ASSERT_TRUE(send_signaling_message(s.connection(), json::Object{{"i", i}, {"type", "answer"}}));
  }
  close_signaling_connection(s);
}

TEST_F(Signaling, APeerCloseWhileSendsAreUnderWayEndsBothSides) {
  // The close arrives while large envelopes are going up: the receive thread's answer to it
  // waits for the send under way, the next sends fail, and the receive thread ends.
  serve([](ScriptedConnection& c) {
    c.read_message();
    c.write(kCloseFrame);
    while (c.read_message()) {
    }
  });
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().code();
  auto& s = *opened->signaling;
  const json::Value payload =
      json::Object{{"data", std::string(300'000, 'A')}, {"type", "secure_record"}};
  std::uint64_t sequence = 0;
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i)
    failed = !send_session_envelope(s.connection(), sequence, "s", payload);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(closes(s));
  EXPECT_TRUE(disconnects(s));
}

TEST_F(Signaling, ASendThatCannotLeaveInTimeClosesTheSocketAndEndsTheWaitingReceive) {
  // A peer that stops reading: once the socket is full the send waits for its time-out, closes
  // the WebSocket and fails, and the receive waiting on the other thread ends with it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_ = ScriptedServer::start(kServerHost, [released](ScriptedConnection& c) {
    auto request = c.read_request();
    if (!request || !request->upgrade || !c.accept_websocket(*request)) return;
    released.wait_for(std::chrono::seconds(30));
  });
  ASSERT_NE(server_, nullptr);
  root_.route(kServerHost, server_->port(), server_->identity().ca_pem);
  auto session = open_server_session();
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(platform::http_set_timeouts(*session->session, 0, 5000, 300, 5000));
  auto request = open_server_request(*session->connection, "GET", "/v2/signaling", std::nullopt);
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(platform::http_set_request_option(
      **request, platform::kWinHttpOptionUpgradeToWebSocket, std::nullopt));
  const auto status = send_server_request(**request, std::nullopt, {});
  ASSERT_TRUE(status && *status == 101);
  auto socket = platform::http_websocket_complete_upgrade(**request);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(platform::websocket_set_option(*socket, platform::kWinHttpOptionReceiveTimeout, 0));

  auto receive = std::async(std::launch::async, [&socket] {
    std::vector<std::uint8_t> buffer(16384);
    return platform::websocket_receive(*socket, buffer).has_value();
  });
  const std::string message(1 << 20, 'x');
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i)
    failed = !platform::websocket_send(*socket, platform::WebSocketBufferType::utf8_message,
                                       as_bytes(message));
  EXPECT_TRUE(failed);
  ASSERT_EQ(receive.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(receive.get());
  EXPECT_FALSE(platform::websocket_send(*socket, platform::WebSocketBufferType::utf8_message,
                                        as_bytes(std::string_view("{}"))));
  release.set_value();
}

TEST_F(Signaling, CloseUnblocksTheReceiveThreadWhileTheServerStaysSilent) {
  std::promise<void> peer_saw_close;
  serve([&](ScriptedConnection& c) {
    c.read_message();
    peer_saw_close.set_value();
  });
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  close_signaling_connection(*opened->signaling);
  EXPECT_TRUE(opened->signaling->closed());
  EXPECT_EQ(peer_saw_close.get_future().wait_for(std::chrono::seconds(5)),
            std::future_status::ready);
  // Closing twice is harmless.
  close_signaling_connection(*opened->signaling);
}

}  // namespace
}  // namespace zelvo::machine_http
