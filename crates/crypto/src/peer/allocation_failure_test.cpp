// A handshake during which OpenSSL cannot allocate fails with a code and leaves the process
// running: only a failing system random generator may end it.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <set>

#include "peer/host_channel.hpp"

namespace zelvo::peer {
namespace {

// OpenSSL allocates through these for the whole test process; a test picks one allocation to
// fail. Set up before anything allocates (OpenSSL accepts them only then).
long allocations_before_failure = -1;  // -1: none fails
long failures = 0;

bool fail_this_allocation() {
  if (allocations_before_failure < 0) return false;
  if (allocations_before_failure-- > 0) return false;
  ++failures;
  return true;
}
void* test_malloc(std::size_t n, const char*, int) {
  return fail_this_allocation() ? nullptr : std::malloc(n);
}
void* test_realloc(void* p, std::size_t n, const char*, int) {
  return fail_this_allocation() ? nullptr : std::realloc(p, n);
}
void test_free(void* p, const char*, int) {
  std::free(p);
}
const bool kAllocatorInstalled =
    CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free) == 1;

json::Value parse(const std::string& text) {
  return *json::parse_strict(text);
}

noise::SecretKey key_of(std::uint8_t fill) {
  Bytes bytes(noise::kKeyLen, fill);
  return noise::SecretKey(bytes);
}

// Ephemeral keys without the system random generator, whose failure would end the process.
noise::RandomSource fixed_random(std::uint8_t fill) {
  return [fill](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), fill); };
}

// The host's side of one handshake and both confirmations, with the controller beside it. False
// when a step failed; every failure must be a code of the peer channel.
bool run_handshake(const noise::KeyPair& host_key, const noise::KeyPair& controller_key,
                   std::set<std::string>& codes) {
  TestClock clock;
  const auto context =
      *make_session_context("3f2504e0-4f89-11d3-9a0c-0305e82c3301", std::string(64, 'a'),
                            std::string(32, 'b'), std::string(64, 'a'));
  const ControllerKeys trusted{controller_key.public_key()};
  const auto failed = [&codes](const Error& error) {
    codes.insert(std::string(error.code()));
    return false;
  };
  auto host = HostChannel::start(host_key, context, clock);
  if (!host) return failed(host.error());
  host->handshake()->noise_state().set_random_source(fixed_random(3));
  auto controller = ControllerChannel::start(controller_key, context, clock);
  if (!controller) return failed(controller.error());
  controller->handshake()->noise_state().set_random_source(fixed_random(4));

  std::vector<std::string> to_controller;
  const HostChannel::Send send = [&to_controller](const std::string& payload) -> Status {
    to_controller.push_back(payload);
    return {};
  };
  auto first = controller->first_message();
  if (!first) return failed(first.error());
  if (auto r = host->receive(parse(*first), trusted, send); !r) return failed(r.error());
  auto answer =
      controller->answer(parse(to_controller.at(0)), ControllerKeys{host_key.public_key()});
  if (!answer) return failed(answer.error());
  for (const std::string& payload : *answer) {
    if (auto r = host->receive(parse(payload), trusted, send); !r) return failed(r.error());
  }
  if (auto r = controller->receive(parse(to_controller.at(1))); !r) return failed(r.error());
  return host->state() == HostChannel::State::verified;
}

TEST(PeerAllocationFailure, EveryFailedAllocationFailsTheHandshakeWithACode) {
  ASSERT_TRUE(kAllocatorInstalled) << "OpenSSL allocated before the test could take over";
  const auto host_key = noise::KeyPair::from_private(key_of(1).view());
  const auto controller_key = noise::KeyPair::from_private(key_of(2).view());
  ASSERT_TRUE(host_key && controller_key);
  std::set<std::string> codes;
  ASSERT_TRUE(run_handshake(*host_key, *controller_key, codes));

  // Fail the first allocation, then the second, and so on, until a handshake needs fewer.
  int refused = 0;
  bool finished = false;
  for (long n = 0; n < 20000 && !finished; ++n) {
    allocations_before_failure = n;
    failures = 0;
    const bool verified = run_handshake(*host_key, *controller_key, codes);
    allocations_before_failure = -1;
    if (failures == 0) {
      EXPECT_TRUE(verified);
      finished = true;
    } else if (!verified) {
      ++refused;
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(refused, 0);
  // A channel whose primitives fail says so with its own codes.
  const std::set<std::string> expected = {std::string(code::peer_authentication_failed),
                                          std::string(code::peer_controller_not_trusted)};
  for (const std::string& c : codes) EXPECT_TRUE(expected.contains(c)) << c;
}

}  // namespace
}  // namespace zelvo::peer
