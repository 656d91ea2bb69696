// Fuzzes `open_record` of a verified channel with fixed transport keys.
//
// The first byte picks the mode:
// - even: the rest is "counter text\n" followed by a ciphertext, opened as it is (the parser,
//   the length and replay checks, and the authentication refusal);
// - odd: the rest is a list of records, each a 1-byte clock step, a 2-byte counter offset and a
//   2-byte length, then that many plaintext bytes; the harness seals each with the peer's key and
//   opens it, so chunk headers, reassembly and its limits meet arbitrary plaintexts.
// After every record the reassembly must stay within its bounds.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "peer/secure_channel.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::peer;

noise::SecretKey fixed_key(std::uint8_t fill) {
  noise::SecretKey key;
  std::fill(key.data(), key.data() + key.size(), fill);
  return key;
}

std::unique_ptr<SecureChannel> channel(noise::Role role, Clock& clock) {
  noise::Transport t{role, {}, {}, {}, {}};
  const bool initiator = role == noise::Role::initiator;
  t.send.initialize_key(fixed_key(initiator ? 1 : 2));
  t.receive.initialize_key(fixed_key(initiator ? 2 : 1));
  t.remote_static.fill(7);
  auto c = std::make_unique<SecureChannel>(std::move(t), clock);
  const ControllerKeys keys{c->remote_static()};
  (void)c->confirm_controller(keys);
  return c;
}

void check_bounds(const SecureChannel& c) {
  if (c.partial_messages() > kMaxPartialMessages || c.partial_bytes() > kMaxPartialBytes) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  TestClock clock;
  auto host = channel(noise::Role::responder, clock);
  auto controller = channel(noise::Role::initiator, clock);
  const auto confirmation = *controller->seal_record(kConfirmation);
  (void)host->open_record(confirmation.counter, confirmation.ciphertext);

  ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    std::size_t line = 0;
    while (line < in.size() && in[line] != '\n') ++line;
    const std::string_view counter = as_chars(in.first(line));
    const ByteView ciphertext = line < in.size() ? in.subspan(line + 1) : ByteView();
    (void)host->open_record(counter, ciphertext);
    check_bounds(*host);
    return 0;
  }
  std::uint64_t base = 1;
  while (in.size() >= 5) {
    clock.advance(milliseconds(in[0] * 40));
    const std::uint64_t offset = std::uint64_t{in[1]} << 8 | in[2];
    const std::size_t length = std::size_t{in[3]} << 8 | in[4];
    in = in.subspan(5);
    const ByteView plaintext = in.first(std::min(length, in.size()));
    in = in.subspan(plaintext.size());
    // Records may be opened out of order: seal under a counter near the current one.
    noise::Transport t{noise::Role::initiator, {}, {}, {}, {}};
    t.send.initialize_key(fixed_key(1));
    Bytes sealed(plaintext.size() + noise::kTagLen);
    const std::uint64_t counter = base + offset;
    if (!t.send.encrypt_at(counter, {}, plaintext, sealed.data())) continue;
    ++base;
    auto opened = host->open_record(std::to_string(counter), sealed);
    if (opened && *opened && (*opened)->size() > kMaxMessage) std::abort();
    check_bounds(*host);
  }
  return 0;
}
