/*
 * Keeps the enrollment record as JSON sealed in the protected registration file, and checks it
 * both before writing and after reading. registration_json builds the plaintext.
 * store_registration checks legal acceptance, field ranges, sealed size and UTF-8 before handing
 * the text to write_protected_file. load_registration reads, parses strictly, converts through
 * parse_registration and then repeats the unattended and legal checks. The overloads without
 * arguments use the embedded catalog and the real clock. The plaintext and the parsed document are
 * cleared or wiped once their contents are copied out.
 */
#include "machine_store/registration.hpp"

#include "machine_store/protected_file.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::machine_store {

namespace {

// Every field or storage refusal in this file returns this one code; only the legal check has its
// own.
std::unexpected<Error> refuse() {
  return fail(code::machine_storage_protection_required);
}

// When the catalog requires no acceptance, the record's acceptance is ignored even if it would not
// verify; otherwise one must be present and verify at the clock's wall time.
bool legal_check(const std::optional<legal::Acceptance>& acceptance, const legal::Catalog& catalog,
                 const Clock& clock) {
  if (!catalog.acceptance_required()) return true;
  return acceptance && catalog.verify(*acceptance, clock.wall_ms());
}

// Overwrites every string held in a parsed document (the token among them) before it is freed.
void wipe_strings(json::Value& value) {
  // Recurses through objects and arrays; numbers, booleans and null hold no text and are left
  // alone.
  if (value.is_string()) {
    auto& s = value.as_string();
    wipe(s.data(), s.size());
  } else if (value.is_object()) {
    for (auto& member : value.as_object()) wipe_strings(member.value());
  } else if (value.is_array()) {
    for (auto& element : value.as_array()) wipe_strings(element);
  }
}

// Wipes the parsed document on every path out.
struct WipeOnExit {
  json::Value& value;
  ~WipeOnExit() { wipe_strings(value); }
};

// The document is wiped when this returns, on success as well, so each value is copied into the
// Registration first. A missing or mistyped required member, or a legalAcceptance that is present,
// non-null and malformed, gives the storage code.
Result<Registration> parse_registration(json::Value& document) {
  WipeOnExit wipe_document{document};
  const auto fields = json::Fields::of(document, code::machine_storage_protection_required);
  if (!fields) return refuse();
  const auto token = fields->string("refreshToken");
  const auto device = fields->string("deviceName");
  const auto identity = fields->string("identityName");
  const auto owner = fields->string("ownerName");
  const auto unattended = fields->boolean("unattended");
  if (!token || !device || !identity || !owner || !unattended) return refuse();

  Registration r;
  r.refresh_token = SecretString(std::string(*token));
  r.device_name = std::string(*device);
  r.identity_name = std::string(*identity);
  r.owner_name = std::string(*owner);
  r.unattended = *unattended;
  // Absent or null: no acceptance.
  if (const json::Value* acceptance = fields->find("legalAcceptance");
      acceptance != nullptr && !acceptance->is_null()) {
    auto parsed = legal::parse_acceptance(*acceptance, code::machine_storage_protection_required);
    if (!parsed) return refuse();
    r.legal_acceptance = std::move(*parsed);
  }
  return r;
}

}  // namespace

SecretString registration_json(const Registration& r) {
  // Reserve the worst case (every byte escaped as \u00XX) so that the text holding the token is
  // never reallocated, which would leave copies behind.
  std::size_t bound = 256 + 6 * (r.refresh_token.size() + r.device_name.size() +
                                 r.identity_name.size() + r.owner_name.size());
  if (r.legal_acceptance) {
    const auto& a = *r.legal_acceptance;
    bound +=
        6 * (a.document_key.size() + a.locale.size() + a.version.size() + a.content_sha256.size() +
             a.acceptance_revision.size() + a.channel.size() + a.app_version.size()) +
        256;
  }
  // For example, a 40-byte token, an 11-byte device name and 10-byte identity and owner names give
  // 256 + 6 * 71 = 682 bytes.
  std::string out;
  out.reserve(bound);
  json::Writer w(out);
  w.begin_object()
      .key("refreshToken")
      .string(r.refresh_token.view())
      .key("deviceName")
      .string(r.device_name)
      .key("identityName")
      .string(r.identity_name)
      .key("ownerName")
      .string(r.owner_name)
      .key("unattended")
      .boolean(r.unattended);
  if (r.legal_acceptance) {
    w.key("legalAcceptance");
    legal::write_acceptance(w, *r.legal_acceptance);
  }
  w.end_object();
  return SecretString(std::move(out));
}

Status store_registration(const Registration& r, const legal::Catalog& catalog,
                          const Clock& clock) {
  // The legal check runs before the field rules, so a record that fails both reports
  // legal_acceptance_required.
  if (!legal_check(r.legal_acceptance, catalog, clock))
    return fail(code::legal_acceptance_required);
  if (!r.unattended || r.refresh_token.size() < kMinRefreshToken ||
      r.refresh_token.size() > kMaxRefreshToken || r.device_name.size() < kMinDeviceName ||
      r.device_name.size() > kMaxDeviceName)
    return refuse();

  const SecretString plaintext = registration_json(r);
  // A record that could not be read back would cost the machine its enrollment: refuse it while
  // the previous one is still in place (too large once sealed, or text that is not UTF-8).
  const auto sealed = sealed_file_size(as_bytes(plaintext.view()));
  // A failure to compute the sealed size is refused in the same way as a record over
  // kRegistrationSizeLimit.
  if (!sealed || *sealed > kRegistrationSizeLimit) return refuse();
  if (!utf8_valid(plaintext.view())) return refuse();
  return write_protected_file(kRegistrationFile, as_bytes(plaintext.view()));
}

Result<Registration> load_registration(const legal::Catalog& catalog, const Clock& clock) {
  auto plaintext = read_protected_file(kRegistrationFile, kRegistrationSizeLimit);
  if (!plaintext) return refuse();
  auto document = json::parse_strict(plaintext->chars());
  // Cleared straight after parsing, whether or not the parse succeeded.
  plaintext->clear();
  if (!document) return refuse();
  auto registration = parse_registration(*document);
  if (!registration) return registration;
  // Repeated here because parse_registration accepts a false unattended value.
  if (!registration->unattended) return refuse();
  if (!legal_check(registration->legal_acceptance, catalog, clock))
    return fail(code::legal_acceptance_required);
  return registration;
}

Status store_registration(const Registration& registration) {
  return store_registration(registration, legal::Catalog::embedded(), real_clock());
}

Result<Registration> load_registration() {
  return load_registration(legal::Catalog::embedded(), real_clock());
}

Status remove_registration() {
  return remove_protected_file(kRegistrationFile);
}

}  // namespace zelvo::machine_store
