// The peer channel's cost on the crypto library this build uses, without Google Benchmark (so it
// builds and runs for Windows too): seal and open of one full 49174-byte record, a full XX
// handshake with both sides in one process, and the raw AEAD under the record for reference.
// Each figure is the fastest of several rounds: other work on the machine only ever slows a round
// down. Usage: bench_noise [rounds] (default 15).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_channels.hpp"
#include "noise/primitives.hpp"
#include "peer/handshake.hpp"
#include "peer/secure_channel.hpp"
#include "zelvo/common/crypto_library.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::peer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecordPlaintext = kMaxRecordPlaintext;  // 49174

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_noise: %s failed\n", what);
  std::exit(1);
}

using bench::fixed_key;

std::unique_ptr<SecureChannel> verified_channel(noise::Role role) {
  auto channel = bench::verified_channel(role);
  if (!channel) fail("confirmation");
  return channel;
}

// A record plaintext that is one whole chunk of a 49152-byte message (chunk 1 of 1).
SecretBytes record_plaintext() {
  SecretBytes out(kRecordPlaintext);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 17);
  out[0] = 1;
  out[1] = 1;
  out[18] = 0;
  out[19] = 0;
  out[20] = 0;
  out[21] = 1;
  return out;
}

// Runs `batch` (which does `per_batch` operations) `rounds` times; the fastest round's time per
// operation in microseconds.
template <typename F>
double fastest_us(int rounds, int per_batch, F&& batch) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    batch();
    const std::chrono::duration<double, std::micro> took = Clock::now() - start;
    best = std::min(best, took.count() / per_batch);
  }
  return best;
}

void report(const char* what, double us, std::size_t bytes) {
  if (bytes == 0) {
    std::printf("%-28s %10.1f us\n", what, us);
  } else {
    std::printf("%-28s %10.1f us  %8.1f MB/s\n", what, us, static_cast<double>(bytes) / us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  ensure_crypto_library();
  std::printf("crypto library: %s, %d rounds, fastest round per operation\n",
              std::string(crypto_library_name()).c_str(), rounds);

  // Raw AEAD of the record's size, for reference.
  {
    noise::Aead aead(fixed_key(1));
    const SecretBytes plaintext = record_plaintext();
    Bytes sealed(kRecordPlaintext + noise::kTagLen);
    Bytes opened(kRecordPlaintext);
    constexpr int kBatch = 64;
    std::uint64_t nonce = 0;
    report("raw AEAD seal 49174 B",
           fastest_us(rounds, kBatch,
                      [&] {
                        for (int i = 0; i < kBatch; ++i) {
                          if (!aead.seal(nonce++, {}, plaintext.view(), sealed.data()))
                            fail("seal");
                        }
                      }),
           kRecordPlaintext);
    if (!aead.seal(0, {}, plaintext.view(), sealed.data())) fail("seal");
    report("raw AEAD open 49174 B",
           fastest_us(rounds, kBatch,
                      [&] {
                        for (int i = 0; i < kBatch; ++i) {
                          if (!aead.open(0, {}, sealed, opened.data())) fail("open");
                        }
                      }),
           kRecordPlaintext);
  }

  // The record layer: counter, header, AEAD, and for opening the replay window, filing and
  // delivery of the message. A pool of records is sealed once; each round opens it in a fresh
  // receiver (made before the clock starts).
  {
    auto sender = verified_channel(noise::Role::initiator);
    const SecretBytes plaintext = record_plaintext();
    constexpr int kBatch = 64;
    report("seal_record 49174 B",
           fastest_us(rounds, kBatch,
                      [&] {
                        for (int i = 0; i < kBatch; ++i) {
                          if (!sender->seal_record(plaintext.view())) fail("seal_record");
                        }
                      }),
           kRecordPlaintext);
    std::vector<SealedRecord> pool;
    for (int i = 0; i < kBatch; ++i) {
      auto record = sender->seal_record(plaintext.view());
      if (!record) fail("seal_record");
      pool.push_back(std::move(*record));
    }
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
      auto receiver = verified_channel(noise::Role::responder);
      best = std::min(best, fastest_us(1, kBatch, [&] {
                        for (const auto& record : pool) {
                          auto opened = receiver->open_record(record.counter, record.ciphertext);
                          if (!opened || !*opened) fail("open_record");
                        }
                      }));
    }
    report("open_record 49174 B", best, kRecordPlaintext);
  }

  // One X25519 agreement: a handshake makes eight of these (or public key computations, which
  // cost the same), which is most of its time.
  {
    const noise::KeyPair a = noise::KeyPair::generate();
    const noise::KeyPair b = noise::KeyPair::generate();
    constexpr int kBatch = 64;
    report("X25519 agreement",
           fastest_us(rounds, kBatch,
                      [&] {
                        for (int i = 0; i < kBatch; ++i) {
                          if (!a.agree(b.public_key())) fail("agreement");
                        }
                      }),
           0);
  }

  // A full XX handshake, both sides: three messages and the split into transport keys.
  {
    const noise::KeyPair host_key = noise::KeyPair::generate();
    const noise::KeyPair controller_key = noise::KeyPair::generate();
    const auto context =
        make_session_context("3f2504e0-4f89-11d3-9a0c-0305e82c3301",
                             "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90",
                             "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                             "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");
    if (!context) fail("session context");
    constexpr int kBatch = 16;
    report("XX handshake, both sides",
           fastest_us(rounds, kBatch,
                      [&] {
                        for (int i = 0; i < kBatch; ++i) {
                          auto initiator = start_controller_channel(controller_key, *context);
                          auto responder = start_channel(host_key, *context);
                          if (!initiator || !responder) fail("handshake start");
                          auto m1 = initiator->write_handshake_message();
                          if (!m1 || !responder->read_handshake_message(*m1)) fail("message 1");
                          auto m2 = responder->write_handshake_message();
                          if (!m2 || !initiator->read_handshake_message(*m2)) fail("message 2");
                          auto m3 = initiator->write_handshake_message();
                          if (!m3 || !responder->read_handshake_message(*m3)) fail("message 3");
                          if (!finish_handshake(std::move(*initiator)) ||
                              !finish_handshake(std::move(*responder))) {
                            fail("split");
                          }
                        }
                      }),
           0);
  }
  return 0;
}
