// Secure channels for the benchmarks: fixed transport keys, so that records sealed once open in
// any fresh receiver built the same way, with both confirmations exchanged (counter 0 on each
// side). Header-only: the Google Benchmark programs and the plain one that also builds for
// Windows share it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "noise/primitives.hpp"
#include "peer/secure_channel.hpp"

namespace zelvo::bench {

inline noise::SecretKey fixed_key(std::uint8_t fill) {
  noise::SecretKey key;
  std::fill(key.data(), key.data() + key.size(), fill);
  return key;
}

inline std::unique_ptr<peer::SecureChannel> unconfirmed_channel(noise::Role role) {
  noise::Transport t{role, {}, {}, {}, {}};
  const bool initiator = role == noise::Role::initiator;
  t.send.initialize_key(fixed_key(initiator ? 1 : 2));
  t.receive.initialize_key(fixed_key(initiator ? 2 : 1));
  t.remote_static.fill(7);
  return std::make_unique<peer::SecureChannel>(std::move(t), real_clock());
}

// nullptr when the confirmation exchange fails.
inline std::unique_ptr<peer::SecureChannel> verified_channel(noise::Role role) {
  auto channel = unconfirmed_channel(role);
  auto other = unconfirmed_channel(role == noise::Role::initiator ? noise::Role::responder
                                                                  : noise::Role::initiator);
  const peer::ControllerKeys keys{channel->remote_static()};
  (void)channel->confirm_controller(keys);
  const auto confirmation = other->confirm_controller(keys);
  if (!confirmation) return nullptr;
  if (!channel->open_record(confirmation->counter, confirmation->ciphertext)) return nullptr;
  return channel;
}

}  // namespace zelvo::bench
