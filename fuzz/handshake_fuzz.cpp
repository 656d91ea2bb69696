// Fuzzes the host's handshake reader: session payload objects and raw handshake messages.
//
// The input is cut at newlines into up to four parts. Each part is first tried as a payload
// object (JSON) through the host channel; a part that is not JSON goes to the handshake reader as
// raw message bytes. A genuine controller's messages are mixed in when a part is empty, so the
// fuzzer also reaches the later handshake states. A refused read must leave the handshake state
// exactly as it was.
#include <cstdint>
#include <cstdlib>

#include "peer/host_channel.hpp"
#include "zelvo/common/codec.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::peer;

const noise::KeyPair& key(std::uint8_t fill) {
  static noise::KeyPair host = [] {
    noise::SecretKey k;
    std::fill(k.data(), k.data() + k.size(), 0x11);
    return *noise::KeyPair::from_private(k.view());
  }();
  static noise::KeyPair controller = [] {
    noise::SecretKey k;
    std::fill(k.data(), k.data() + k.size(), 0x22);
    return *noise::KeyPair::from_private(k.view());
  }();
  return fill == 1 ? host : controller;
}

SessionContext context() {
  SessionContext c;
  c.session_id.fill(1);
  c.host_device.fill(2);
  c.controller_device.fill(3);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TestClock clock;
  auto host = HostChannel::start(key(1), context(), clock);
  auto controller = ControllerChannel::start(key(2), context(), clock);
  if (!host || !controller) std::abort();
  const ControllerKeys trusted{key(2).public_key()};
  std::vector<std::string> sent;
  HostChannel::Send send = [&sent](const std::string& p) -> Status {
    sent.push_back(p);
    return {};
  };
  std::vector<std::string> genuine{*controller->first_message()};

  ByteView in(data, size);
  for (int part = 0; part < 4 && !in.empty(); ++part) {
    std::size_t line = 0;
    while (line < in.size() && in[line] != '\n') ++line;
    const ByteView chunk = in.first(line);
    in = line < in.size() ? in.subspan(line + 1) : ByteView();

    if (chunk.empty()) {
      // The genuine controller's next payload.
      if (!genuine.empty()) {
        const std::string payload = genuine.front();
        genuine.erase(genuine.begin());
        (void)host->receive(*json::parse_strict(payload), trusted, send);
        if (sent.size() == 1 && genuine.empty()) {
          if (auto answer = controller->answer(*json::parse_strict(sent[0]),
                                               ControllerKeys{key(1).public_key()})) {
            genuine = *answer;
          }
        }
      }
      continue;
    }
    if (auto payload = json::parse_strict(as_chars(chunk))) {
      (void)host->receive(*payload, trusted, send);
      continue;
    }
    HandshakeChannel* handshake = host->handshake();
    if (handshake == nullptr) continue;
    const int index = handshake->message_index();
    const noise::Hash hash = handshake->noise_state().handshake_hash();
    if (!handshake->read_handshake_message(chunk)) {
      if (handshake->message_index() != index ||
          handshake->noise_state().handshake_hash() != hash) {
        std::abort();
      }
    }
  }
  return 0;
}
