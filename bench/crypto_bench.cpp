// The secure channel against the raw primitives it is built on, in one run on one core:
// - a full XX handshake (host responder, in-process controller) against the eight X25519
//   operations it needs (a key generation and three agreements a side);
// - seal_record / open_record of a full 49174-byte record against raw ChaCha20-Poly1305;
// - seal_message of a 2 MiB message into record payload objects, and the reassembly of those
//   objects (JSON, base64, decryption), against raw AEAD plus base64 for the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "bench_channels.hpp"
#include "peer/host_channel.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::peer;

// Each raw AEAD benchmark encrypts this many bytes and writes the 16-byte Poly1305 tag right after
// them, which is why its output buffers are sized kRecordPlaintext + 16.
constexpr std::size_t kRecordPlaintext = kMaxRecordPlaintext;  // 49174

// Other work on the machine only ever slows a repetition down: the fastest one is the figure.
double min_of(const std::vector<double>& v) {
  // Dereferences what min_element returns, so it relies on at least one repetition's value being
  // in the vector.
  return *std::min_element(v.begin(), v.end());
}

// Every handshake benchmark binds both sides to this one context; the result is dereferenced
// without a check, so make_session_context must accept these four arguments.
SessionContext bench_context() {
  return *make_session_context("3f2504e0-4f89-11d3-9a0c-0305e82c3301",
                               "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90",
                               "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                               "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");
}

using bench::fixed_key;
using bench::verified_channel;

// Byte i is (i * 131 + 17) mod 256: 17, 148, 23 for i = 0, 1, 2. Because 131 is odd, each run of
// 256 bytes holds every byte value once, and every run encrypts the same bytes.
SecretBytes pattern(std::size_t n) {
  SecretBytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 17);
  return out;
}

// ---- handshake ----

struct PkeyFree {
  // Lets unique_ptr release each OpenSSL key, so keys made inside the timed loop are freed within
  // the same iteration.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

void BM_RawX25519EightOperations(benchmark::State& state) {
  const noise::KeyPair peer_a = noise::KeyPair::generate();
  const noise::KeyPair peer_b = noise::KeyPair::generate();
  // The remote public key is imported once, outside the loop, so only key generation and agreement
  // are timed.
  std::unique_ptr<EVP_PKEY, PkeyFree> remote(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_a.public_key().data(), 32));
  auto derive = [&](EVP_PKEY* local) {
    // A fresh derive context per agreement; the return codes are not checked, and DoNotOptimize
    // keeps the shared secret from being discarded.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, local, nullptr);
    unsigned char out[32];
    std::size_t size = sizeof out;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, remote.get());
    EVP_PKEY_derive(ctx, out, &size);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  };
  (void)peer_b;
  // Each iteration plays two sides, and each side does one key generation and three agreements: 2
  // × (1 + 3) = 8 X25519 operations, matching the handshake's count.
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      unsigned char priv[32];
      // Random bytes taken as the raw private key stand for each side's key generation.
      random_fill(priv);
      std::unique_ptr<EVP_PKEY, PkeyFree> e(
          EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32));
      for (int i = 0; i < 3; ++i) derive(e.get());
    }
  }
}
BENCHMARK(BM_RawX25519EightOperations)->ComputeStatistics("min", min_of);

// Static keys and context are made once; the timed loop builds fresh channels for every handshake.
void BM_Handshake(benchmark::State& state) {
  const noise::KeyPair host_key = noise::KeyPair::generate();
  const noise::KeyPair controller_key = noise::KeyPair::generate();
  const SessionContext context = bench_context();
  for (auto _ : state) {
    auto initiator = *start_controller_channel(controller_key, context);
    auto responder = *start_channel(host_key, context);
    // The three XX messages must go in this order: m1 initiator to responder, m2 back, m3 forward.
    // The read results are discarded, so a refused message is not reported here.
    auto m1 = *initiator.write_handshake_message();
    (void)responder.read_handshake_message(m1);
    auto m2 = *responder.write_handshake_message();
    (void)initiator.read_handshake_message(m2);
    auto m3 = *initiator.write_handshake_message();
    (void)responder.read_handshake_message(m3);
    // finish_handshake takes each channel by move, so neither is used after this point.
    auto a = finish_handshake(std::move(initiator));
    auto b = finish_handshake(std::move(responder));
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_Handshake)->ComputeStatistics("min", min_of);

// The whole exchange as the host runs it: JSON payloads, base64, the cache and both
// confirmations.
void BM_HandshakeWithPayloads(benchmark::State& state) {
  const noise::KeyPair host_key = noise::KeyPair::generate();
  const noise::KeyPair controller_key = noise::KeyPair::generate();
  // The host accepts only the controller key listed here, and the controller accepts only the host
  // key in `hosts`.
  const ControllerKeys trusted{controller_key.public_key()};
  const ControllerKeys hosts{host_key.public_key()};
  const SessionContext context = bench_context();
  for (auto _ : state) {
    std::vector<std::string> out;
    // Collects each payload the host sends, in order. `out` is rebuilt every iteration, so out[0]
    // and out[1] always hold this exchange's first and second host payloads.
    HostChannel::Send send = [&out](const std::string& p) -> Status {
      out.push_back(p);
      return {};
    };
    auto host = *HostChannel::start(host_key, context);
    auto controller = *ControllerChannel::start(controller_key, context);
    (void)host.receive(*json::parse_strict(*controller.first_message()), trusted, send);
    // The controller's answer to the host's first payload holds two payloads. The host receives
    // both in order, and its second send (out[1]) completes the controller's side.
    auto answer = *controller.answer(*json::parse_strict(out[0]), hosts);
    (void)host.receive(*json::parse_strict(answer[0]), trusted, send);
    (void)host.receive(*json::parse_strict(answer[1]), trusted, send);
    (void)controller.receive(*json::parse_strict(out[1]));
    benchmark::DoNotOptimize(host);
  }
}
BENCHMARK(BM_HandshakeWithPayloads)->ComputeStatistics("min", min_of);

// ---- one record ----

// Fetched once, as the channel does.
const EVP_CIPHER* raw_cipher() {
  // A function-local static, so the fetch runs once, on first use, and every context below shares
  // it.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Raw ChaCha20-Poly1305 contexts keyed once; each record sets its nonce.
CipherCtx raw_sealer(const noise::SecretKey& key) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Sets the cipher and key but no IV. Each record later passes only an IV (cipher and key null),
  // so the timed work excludes the key schedule setup.
  EVP_EncryptInit_ex2(ctx.get(), raw_cipher(), key.data(), nullptr, nullptr);
  return ctx;
}
CipherCtx raw_opener(const noise::SecretKey& key) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  EVP_DecryptInit_ex2(ctx.get(), raw_cipher(), key.data(), nullptr, nullptr);
  return ctx;
}

// Seals one full record per iteration with its own nonce, mirroring a record counter.
void BM_RawAeadSeal(benchmark::State& state) {
  const auto key = fixed_key(1);
  const SecretBytes plaintext = pattern(kRecordPlaintext);
  Bytes out(kRecordPlaintext + 16);
  const CipherCtx ctx = raw_sealer(key);
  std::uint64_t n = 0;
  for (auto _ : state) {
    unsigned char iv[12] = {};
    // Nonce layout: four zero bytes, then n's eight bytes in host order. On a little-endian
    // machine n = 1 gives iv[4] = 1 and every other byte zero.
    std::memcpy(iv + 4, &n, 8);
    ++n;
    int len = 0;
    EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                      static_cast<int>(plaintext.size()));
    // ChaCha20 yields all output in Update, but Final is still needed before the tag can be read.
    EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kRecordPlaintext);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts plaintext bytes only, not the 16-byte tag.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordPlaintext));
}
BENCHMARK(BM_RawAeadSeal)->ComputeStatistics("min", min_of);

void BM_RawAeadOpen(benchmark::State& state) {
  const auto key = fixed_key(1);
  const SecretBytes plaintext = pattern(kRecordPlaintext);
  Bytes sealed(kRecordPlaintext + 16);
  Bytes out(kRecordPlaintext);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  unsigned char iv[12] = {};
  int len = 0;
  // The record is sealed once, outside the timing, with the all-zero IV; the loop decrypts this
  // same ciphertext each time with that same IV.
  EVP_EncryptInit_ex2(ctx.get(), raw_cipher(), key.data(), iv, nullptr);
  EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, plaintext.data(),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + kRecordPlaintext);
  const CipherCtx dec = raw_opener(key);
  for (auto _ : state) {
    EVP_DecryptInit_ex2(dec.get(), nullptr, nullptr, iv, nullptr);
    EVP_DecryptUpdate(dec.get(), out.data(), &len, sealed.data(),
                      static_cast<int>(kRecordPlaintext));
    // The expected tag must be set before Final. Final returns 1 only when the tag matches, which
    // makes it the authentication check.
    EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + kRecordPlaintext);
    if (EVP_DecryptFinal_ex(dec.get(), out.data() + len, &len) != 1) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordPlaintext));
}
BENCHMARK(BM_RawAeadOpen)->ComputeStatistics("min", min_of);

void BM_SealRecord(benchmark::State& state) {
  auto sender = verified_channel(noise::Role::initiator);
  const SecretBytes plaintext = pattern(kRecordPlaintext);
  for (auto _ : state) {
    // Timed on the channel's own sealing of the same plaintext each iteration.
    auto record = sender->seal_record(plaintext.view());
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordPlaintext));
}
BENCHMARK(BM_SealRecord)->ComputeStatistics("min", min_of);

// Opens full single-chunk records (decryption, filing and delivery of the 49152-byte message).
// Each record of a pool can be opened once per receiver: when the pool is spent, a fresh receiver
// (made outside the timing) opens it again from the start.
template <class Receiver>
void reopen_when_spent(benchmark::State& state, std::size_t pool_size, std::size_t& next,
                       Receiver& receiver) {
  // With a pool of 256, iterations 1 to 256 use pool[0] to pool[255]. On the 257th, next == 256,
  // so a new receiver is made with the timer paused, and next restarts at 0.
  if (next != pool_size) return;
  state.PauseTiming();
  receiver = verified_channel(noise::Role::responder);
  next = 0;
  state.ResumeTiming();
}

void BM_OpenRecord(benchmark::State& state) {
  auto sender = verified_channel(noise::Role::initiator);
  SecretBytes plaintext = pattern(kRecordPlaintext);
  plaintext[0] = 1;
  plaintext[1] = 1;
  plaintext[18] = 0;
  plaintext[19] = 0;
  plaintext[20] = 0;
  plaintext[21] = 1;
  constexpr std::size_t kPool = 256;
  std::vector<SealedRecord> pool;
  // The pool is sealed before timing starts, so each record carries its own sender counter, in
  // order.
  for (std::size_t i = 0; i < kPool; ++i) pool.push_back(*sender->seal_record(plaintext.view()));
  auto receiver = verified_channel(noise::Role::responder);
  std::size_t next = 0;
  for (auto _ : state) {
    reopen_when_spent(state, kPool, next, receiver);
    // Counts as success only when opening works and yields a delivered message; a record that
    // opens without producing one is reported as refused.
    auto opened = receiver->open_record(pool[next].counter, pool[next].ciphertext);
    if (!opened || !*opened) state.SkipWithError("refused");
    ++next;
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordPlaintext));
}
BENCHMARK(BM_OpenRecord)->ComputeStatistics("min", min_of);

// ---- 2 MiB messages ----

// A payload whose application message is exactly 2 MiB.
json::Value two_mebibyte_payload() {
  const std::string head = R"({"sessionId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","sequence":1,)"
                           R"("payload":{"data":")";
  const std::string tail = R"(","type":"frame"}})";
  // The data string is kMaxMessage minus the lengths of `head` and `tail`, so data wrapped in that
  // framing comes to exactly kMaxMessage bytes.
  const std::size_t text = kMaxMessage - head.size() - tail.size();
  json::Object o;
  o["data"] = std::string(text, 'Q');
  o["type"] = "frame";
  return o;
}

void BM_SealMessage2MiB(benchmark::State& state) {
  auto sender = verified_channel(noise::Role::initiator);
  const json::Value payload = two_mebibyte_payload();
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    // seal_message takes the sequence by reference, so it is reset here to make every iteration
    // seal the same message from sequence 0.
    sequence = 0;
    auto records = sender->seal_message("3f2504e0-4f89-11d3-9a0c-0305e82c3301", sequence, payload);
    // A 2 MiB message must split into exactly kMaxChunks record payloads; any other count is an
    // error.
    if (!records || records->size() != kMaxChunks) state.SkipWithError("seal");
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxMessage));
}
BENCHMARK(BM_SealMessage2MiB)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

void BM_OpenMessage2MiB(benchmark::State& state) {
  auto sender = verified_channel(noise::Role::initiator);
  const json::Value payload = two_mebibyte_payload();
  constexpr std::size_t kPool = 16;
  std::vector<std::vector<std::string>> pool;
  // Sixteen copies of the message are sealed up front, each starting from sequence 0.
  // reopen_when_spent gives a new receiver once all 16 are used.
  for (std::size_t i = 0; i < kPool; ++i) {
    std::uint64_t sequence = 0;
    pool.push_back(
        *sender->seal_message("3f2504e0-4f89-11d3-9a0c-0305e82c3301", sequence, payload));
  }
  // The parser and `data` are reused across records, so the loop measures parsing and decoding
  // rather than buffer allocation.
  json::StrictParser parser;
  Bytes data;
  auto receiver = verified_channel(noise::Role::responder);
  std::size_t next = 0;
  for (auto _ : state) {
    reopen_when_spent(state, kPool, next, receiver);
    std::optional<SecretBytes> message;
    for (const std::string& record : pool[next]) {
      auto value = parser.parse(record);
      // Each record payload is a JSON object; its base64 `data` is decoded into `data` and opened
      // under its `counter`.
      const auto& o = value->as_object();
      base64_decode_into(std::string_view(o.at("data").as_string()), data);
      auto opened = receiver->open_record(std::string_view(o.at("counter").as_string()), data);
      if (!opened) state.SkipWithError("refused");
      // Only the record that completes the message yields a value; earlier records give an empty
      // result, which is not an error.
      if (*opened) message = std::move(**opened);
    }
    // Fails unless a full message of exactly kMaxMessage bytes came out of this pool entry.
    if (!message || message->size() != kMaxMessage) state.SkipWithError("incomplete");
    ++next;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxMessage));
}
BENCHMARK(BM_OpenMessage2MiB)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// Raw AEAD plus base64 encoding over the 43 records of a 2 MiB message (the floor for sealing),
// and base64 decoding plus AEAD (the floor for opening).
void BM_RawAeadBase64Seal2MiB(benchmark::State& state) {
  const auto key = fixed_key(1);
  const SecretBytes message = pattern(kMaxMessage);
  Bytes sealed(kRecordPlaintext + 16);
  const CipherCtx ctx = raw_sealer(key);
  for (auto _ : state) {
    // Steps through the message in kMaxChunkData slices, with the last slice holding the
    // remainder. `sealed` is kRecordPlaintext + 16 bytes, so a chunk must not exceed
    // kRecordPlaintext.
    for (std::size_t off = 0; off < kMaxMessage; off += kMaxChunkData) {
      const int n = static_cast<int>(std::min(kMaxChunkData, kMaxMessage - off));
      unsigned char iv[12] = {};
      int len = 0;
      EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, iv, nullptr);
      EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, message.data() + off, n);
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &len);
      // The tag goes right after the chunk's n bytes, so a short final chunk still encodes as n +
      // 16 contiguous bytes.
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);
      // A fresh string per chunk, so its allocation is counted the way a new payload string would
      // be.
      std::string text;
      base64_encode_append(ByteView(sealed.data(), static_cast<std::size_t>(n) + 16), text);
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxMessage));
}
BENCHMARK(BM_RawAeadBase64Seal2MiB)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", min_of);

// Setup seals every chunk once with the all-zero IV and keeps its base64 text and plaintext
// length. The timed loop decodes and decrypts with that same IV.
void BM_RawAeadBase64Open2MiB(benchmark::State& state) {
  const auto key = fixed_key(1);
  const SecretBytes message = pattern(kMaxMessage);
  std::vector<std::string> texts;
  std::vector<int> sizes;
  const CipherCtx ctx = raw_sealer(key);
  Bytes sealed(kRecordPlaintext + 16);
  unsigned char iv[12] = {};
  for (std::size_t off = 0; off < kMaxMessage; off += kMaxChunkData) {
    const int n = static_cast<int>(std::min(kMaxChunkData, kMaxMessage - off));
    int len = 0;
    EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, message.data() + off, n);
    EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);
    texts.push_back(base64_encode(ByteView(sealed.data(), static_cast<std::size_t>(n) + 16)));
    // sizes[i] marks where chunk i's tag starts in its decoded bytes.
    sizes.push_back(n);
  }
  const CipherCtx dec = raw_opener(key);
  Bytes data;
  Bytes out(kRecordPlaintext);
  for (auto _ : state) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      base64_decode_into(texts[i], data);
      int len = 0;
      EVP_DecryptInit_ex2(dec.get(), nullptr, nullptr, iv, nullptr);
      EVP_DecryptUpdate(dec.get(), out.data(), &len, data.data(), sizes[i]);
      // The tag is read from the decoded buffer right after the ciphertext, then checked by Final.
      EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, 16, data.data() + sizes[i]);
      if (EVP_DecryptFinal_ex(dec.get(), out.data() + len, &len) != 1) state.SkipWithError("tag");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxMessage));
}
BENCHMARK(BM_RawAeadBase64Open2MiB)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", min_of);

}  // namespace

// Provides main, which runs every benchmark registered in this file.
BENCHMARK_MAIN();
