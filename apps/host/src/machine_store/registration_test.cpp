/*
 * Tests storing, loading and removing the registration record against two catalogs built from the
 * same JSON, one with draft documents and one published, using a fixed TestClock. The fixture
 * provides a record that passes every rule and an acceptance of a catalog's terms. It reads the
 * stored plaintext back through read_protected_file so tests can compare exact JSON. Refused
 * stores are checked to leave the sealed bytes on disk unchanged.
 */
#include "machine_store/registration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "machine_store/protected_file.hpp"
#include "machine_store/test_machine.hpp"

namespace zelvo::machine_store {
namespace {

using testing::read_all;
using testing::TestMachine;

// A catalog of four documents with the given status and terms revision.
std::string catalog_json(std::string_view status, std::string_view revision = "rev-1") {
  // All four documents share the given status and acceptanceRevision, with a 64-character
  // contentSha256 and a one-character text.
  std::string out = R"({"schemaVersion":1,"documents":[)";
  const char* keys[] = {"terms", "privacy", "kvkk", "safety"};
  for (int i = 0; i < 4; ++i) {
    if (i) out += ",";
    out += R"({"key":")" + std::string(keys[i]) +
           R"(","locale":"tr","version":"1.0","acceptanceRevision":")" + std::string(revision) +
           R"(","status":")" + std::string(status) + R"(","contentSha256":")" +
           std::string(64, 'c') + R"(","text":"x"})";
  }
  return out + "]}";
}

class RegistrationTest : public ::testing::Test {
 protected:
  // Within every store rule: a 40-byte token (20 to 512), an 11-byte device name (1 to 80),
  // unattended true and no acceptance.
  Registration record() const {
    Registration r;
    r.refresh_token = SecretString(std::string(40, 't'));
    r.device_name = "Muhasebe-PC";
    r.identity_name = "ayse@example.com";
    r.owner_name = "Ayşe Yılmaz";
    r.unattended = true;
    return r;
  }
  // Accepts the catalog's terms one second before the clock's time; preview is true only when the
  // catalog requires no acceptance, so it is false for published_.
  legal::Acceptance acceptance(const legal::Catalog& catalog) const {
    const auto terms = catalog.terms();
    return {terms->key,
            terms->locale,
            terms->version,
            terms->content_sha256,
            terms->acceptance_revision,
            clock_.wall_ms() - 1000,
            "first_run",
            "1.0.0",
            !catalog.acceptance_required()};
  }
  std::filesystem::path file() const { return machine_.data_directory() / kRegistrationFile; }
  // Returns a marker when the read fails, so the comparison fails with a readable message.
  std::string stored_plaintext() const {
    auto p = read_protected_file(kRegistrationFile, kRegistrationSizeLimit);
    return p ? std::string(p->chars()) : std::string("<unreadable>");
  }

  TestMachine machine_;
  TestClock clock_{1'800'000'000'000};
  const legal::Catalog draft_{catalog_json("draft")};
  const legal::Catalog published_{catalog_json("published")};
};

// Compares all six members, including the secret token and the optional acceptance.
void expect_same(const Registration& a, const Registration& b) {
  EXPECT_EQ(a.refresh_token, b.refresh_token);
  EXPECT_EQ(a.device_name, b.device_name);
  EXPECT_EQ(a.identity_name, b.identity_name);
  EXPECT_EQ(a.owner_name, b.owner_name);
  EXPECT_EQ(a.unattended, b.unattended);
  EXPECT_EQ(a.legal_acceptance, b.legal_acceptance);
}

TEST_F(RegistrationTest, StoresLoadsAndRemoves) {
  // A fresh machine has no record, so the load fails, and removing nothing still succeeds.
  EXPECT_EQ(load_registration(draft_, clock_).error(), code::machine_storage_protection_required);
  EXPECT_TRUE(remove_registration());  // nothing there is removed already

  const Registration r = record();
  ASSERT_TRUE(store_registration(r, draft_, clock_));
  // The exact string checks compact output, member order and that non-ASCII text is written as raw
  // UTF-8.
  EXPECT_EQ(stored_plaintext(),
            R"({"refreshToken":")" + std::string(40, 't') +
                R"(","deviceName":"Muhasebe-PC","identityName":"ayse@example.com",)"
                R"("ownerName":"Ayşe Yılmaz","unattended":true})");
  auto loaded = load_registration(draft_, clock_);
  ASSERT_TRUE(loaded);
  expect_same(*loaded, r);

  // With an acceptance, it follows the other members in its own member order.
  Registration accepted = record();
  accepted.legal_acceptance = acceptance(published_);
  ASSERT_TRUE(store_registration(accepted, published_, clock_));
  EXPECT_NE(stored_plaintext().find(R"("unattended":true,"legalAcceptance":{"documentKey":"terms",)"
                                    R"("locale":"tr","version":"1.0","contentSha256":")"),
            std::string::npos);
  loaded = load_registration(published_, clock_);
  ASSERT_TRUE(loaded);
  expect_same(*loaded, accepted);

  ASSERT_TRUE(remove_registration());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(load_registration(draft_, clock_).error(), code::machine_storage_protection_required);
}

// Each case starts from a record whose identity_name is changed, so a store that went through
// would alter the file that is compared.
TEST_F(RegistrationTest, RefusedStoresLeaveThePreviousRecord) {
  ASSERT_TRUE(store_registration(record(), draft_, clock_));
  const std::string before = read_all(file());
  using Edit = std::function<void(Registration&)>;
  struct Case {
    const char* what;
    Edit edit;
    const legal::Catalog* catalog;
    std::string_view error;  // empty: stored
  };
  const auto storage = code::machine_storage_protection_required;
  const auto legal = code::legal_acceptance_required;
  const Case cases[] = {
      {"19-byte token",
       [](Registration& r) { r.refresh_token = SecretString(std::string(19, 'x')); }, &draft_,
       storage},
      {"513-byte token",
       [](Registration& r) { r.refresh_token = SecretString(std::string(513, 'x')); }, &draft_,
       storage},
      {"empty device name", [](Registration& r) { r.device_name.clear(); }, &draft_, storage},
      {"81-byte device name", [](Registration& r) { r.device_name.assign(81, 'n'); }, &draft_,
       storage},
      {"not unattended", [](Registration& r) { r.unattended = false; }, &draft_, storage},
      // A text that is not UTF-8 would be written but never read back.
      {"device name not UTF-8", [](Registration& r) { r.device_name = "d\xff"; }, &draft_, storage},
      {"owner name not UTF-8", [](Registration& r) { r.owner_name = "\xc3"; }, &draft_, storage},
      {"no acceptance where one is required", [](Registration&) {}, &published_, legal},
      {"preview acceptance where the documents are published",
       [this](Registration& r) {
         r.legal_acceptance = acceptance(published_);
         r.legal_acceptance->preview = true;
       },
       &published_, legal},
      {"acceptance dated in the future",
       [this](Registration& r) {
         r.legal_acceptance = acceptance(published_);
         r.legal_acceptance->accepted_at = clock_.wall_ms() + 1;
       },
       &published_, legal},
      // The legal check comes first.
      {"both wrong", [](Registration& r) { r.device_name.clear(); }, &published_, legal},
  };
  for (const auto& c : cases) {
    Registration r = record();
    r.identity_name = "changed";
    c.edit(r);
    // An empty error would mean a successful store; every case listed expects a refusal.
    EXPECT_EQ(store_registration(r, *c.catalog, clock_).error(), c.error) << c.what;
    EXPECT_EQ(read_all(file()), before) << c.what;
  }

  // The limits themselves are accepted.
  for (auto [token, name] : {std::pair{20, 1}, std::pair{512, 80}}) {
    // 20 and 1 are the lower bounds and 512 and 80 the upper bounds of the token and device-name
    // ranges; both ends are inclusive.
    Registration r = record();
    r.refresh_token = SecretString(std::string(token, 'k'));
    r.device_name.assign(name, 'n');
    EXPECT_TRUE(store_registration(r, draft_, clock_)) << token << " " << name;
  }
}

// Plaintexts are written directly, bypassing store_registration, so load must reject text that
// store would never write. A null legalAcceptance loads as absent. A false or string unattended, a
// missing or null member, a malformed acceptance, a duplicate member, a truncated text, a
// non-object and an empty text are all refused with the storage code.
TEST_F(RegistrationTest, LoadRefusesRecordsThatAreNotWhole) {
  const std::string token = std::string(30, 'z');
  const std::string good =
      R"({"refreshToken":")" + token +
      R"(","deviceName":"d","identityName":"i","ownerName":"o","unattended":true)";
  struct Case {
    std::string plaintext;
    bool loads;
  };
  const Case cases[] = {
      {good + "}", true},
      {good + R"(,"legalAcceptance":null})", true},
      {R"({"refreshToken":")" + token +
           R"(","deviceName":"d","identityName":"i","ownerName":"o","unattended":false})",
       false},
      {R"({"refreshToken":")" + token + R"(","deviceName":"d","identityName":"i","ownerName":"o"})",
       false},
      {R"({"deviceName":"d","identityName":"i","ownerName":"o","unattended":true})", false},
      {R"({"refreshToken":")" + token + R"(","deviceName":"d","ownerName":"o","unattended":true})",
       false},
      {R"({"refreshToken":")" + token +
           R"(","deviceName":"d","identityName":null,"ownerName":"o","unattended":true})",
       false},
      {R"({"refreshToken":")" + token +
           R"(","deviceName":"d","identityName":"i","ownerName":"o","unattended":"true"})",
       false},
      {good + R"(,"legalAcceptance":{"documentKey":"terms"}})", false},
      {good + R"(,"legalAcceptance":[]})", false},
      {good + R"(,"unattended":true})", false},  // a member given twice
      {good, false},                             // cut short
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_protected_file(kRegistrationFile, as_bytes(c.plaintext)));
    const auto loaded = load_registration(draft_, clock_);
    if (c.loads) {
      ASSERT_TRUE(loaded) << c.plaintext;
      EXPECT_EQ(loaded->refresh_token.view(), token);
      EXPECT_FALSE(loaded->legal_acceptance);
    } else {
      EXPECT_EQ(loaded.error(), code::machine_storage_protection_required) << c.plaintext;
    }
  }
}

// The same stored record loads under draft_ but not under published_. An acceptance stored for
// rev-1 stops verifying once the terms move to rev-2. The final load uses the embedded catalog,
// which asks for no acceptance.
TEST_F(RegistrationTest, PublishingTheDocumentsStopsRecordsWithoutAValidAcceptance) {
  ASSERT_TRUE(store_registration(record(), draft_, clock_));
  EXPECT_TRUE(load_registration(draft_, clock_));
  EXPECT_EQ(load_registration(published_, clock_).error(), code::legal_acceptance_required);

  Registration accepted = record();
  accepted.legal_acceptance = acceptance(published_);
  ASSERT_TRUE(store_registration(accepted, published_, clock_));
  EXPECT_TRUE(load_registration(published_, clock_));
  // A new revision of the terms invalidates it.
  EXPECT_EQ(load_registration(legal::Catalog(catalog_json("published", "rev-2")), clock_).error(),
            code::legal_acceptance_required);
  // The shipped catalog asks for nothing.
  EXPECT_TRUE(load_registration());
}

// A directory at the record's name fails both load and store, and the store does not remove it.
TEST_F(RegistrationTest, ARegistrationThatIsADirectoryIsRefused) {
  ASSERT_TRUE(ensure_machine_data_directory());
  ASSERT_TRUE(std::filesystem::create_directory(file()));
  EXPECT_EQ(load_registration(draft_, clock_).error(), code::machine_storage_protection_required);
  EXPECT_EQ(store_registration(record(), draft_, clock_).error(),
            code::machine_storage_protection_required);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

// The overhead is measured instead of assumed. owner_name grows by kRegistrationSizeLimit -
// overhead - base bytes, so the sealed file is exactly 16384 bytes. For example, with base 180 and
// overhead 71, 16133 'o' bytes are added.
TEST_F(RegistrationTest, KeepsToTheSealedSizeThatCanBeReadBack) {
  // The sealing overhead is constant for a given plaintext length on this machine.
  Registration r = record();
  const std::size_t base = registration_json(r).size();
  const auto sealed = sealed_file_size(as_bytes(registration_json(r).view()));
  ASSERT_TRUE(sealed);
  const std::size_t overhead = *sealed - base;

  r.owner_name += std::string(kRegistrationSizeLimit - overhead - base, 'o');
  ASSERT_TRUE(store_registration(r, draft_, clock_));
  EXPECT_EQ(std::filesystem::file_size(file()), kRegistrationSizeLimit);
  const auto loaded = load_registration(draft_, clock_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->owner_name, r.owner_name);

  // One byte more could not be read back: refused, and the 16384-byte record stays.
  const std::string before = read_all(file());
  // One more byte makes the sealed size 16385, so store refuses it before writing anything.
  r.owner_name += "o";
  EXPECT_EQ(store_registration(r, draft_, clock_).error(),
            code::machine_storage_protection_required);
  EXPECT_EQ(read_all(file()), before);

  // A 16385-byte file written by other means is refused on load.
  ASSERT_TRUE(write_protected_file(kRegistrationFile, as_bytes(registration_json(r).view())));
  EXPECT_EQ(std::filesystem::file_size(file()), kRegistrationSizeLimit + 1);
  EXPECT_EQ(load_registration(draft_, clock_).error(), code::machine_storage_protection_required);
}

}  // namespace
}  // namespace zelvo::machine_store
