// The legal document catalog compiled into the service, and the user's acceptance of it.
//
// Acceptance is required exactly when the catalog holds four documents, all "published". An
// acceptance verifies when it names the catalog's "terms" document (key, locale, version, content
// hash and acceptance revision, compared byte for byte), was given between 1 ms after the epoch
// and now, on the "first_run" channel, by an application whose version is 1 to 32 bytes, and marks
// itself `preview` exactly while acceptance is not required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::legal {

// The acceptance record, members in their serialized order.
struct Acceptance {
  std::string document_key;         // "documentKey"
  std::string locale;               // "locale"
  std::string version;              // "version"
  std::string content_sha256;       // "contentSha256"
  std::string acceptance_revision;  // "acceptanceRevision"
  std::uint64_t accepted_at = 0;    // "acceptedAt", ms since the Unix epoch
  std::string channel;              // "channel"
  std::string app_version;          // "appVersion"
  bool preview = false;             // "preview"
  friend bool operator==(const Acceptance&, const Acceptance&) = default;
};

// The identifying members of the "terms" document.
struct TermsDocument {
  std::string key;
  std::string locale;
  std::string version;
  std::string content_sha256;
  std::string acceptance_revision;
};

// A catalog as the service reads it, parsed once.
class Catalog {
 public:
  // The catalog compiled into the executable.
  static const Catalog& embedded();
  // Any catalog text (tests give their own).
  explicit Catalog(std::string_view json_text);

  bool acceptance_required() const noexcept { return required_; }
  // The first "terms" document with its identifying strings; "legal_catalog_invalid" when the
  // catalog does not parse or has no such document.
  Result<TermsDocument> terms() const;
  // `now_ms`: the current time in ms since the Unix epoch (0 when the clock reads earlier).
  bool verify(const Acceptance& acceptance, std::uint64_t now_ms) const;

 private:
  bool required_ = false;
  std::optional<TermsDocument> terms_;
};

// The JSON text of the embedded catalog.
std::string_view embedded_catalog_json();

// The embedded catalog's decisions.
bool acceptance_required();
bool verify_acceptance(const Acceptance& acceptance, std::uint64_t now_ms);

// Reads an `Acceptance` object: all nine members present with their types (`acceptedAt` an
// unsigned integer); other members are ignored. Failures carry `error_code`.
Result<Acceptance> parse_acceptance(const json::Value& value, std::string_view error_code);
// Writes the object with its members in record order.
void write_acceptance(json::Writer& writer, const Acceptance& acceptance);

}  // namespace zelvo::legal
