/*
 * Parses a catalog's JSON text once into two decisions: whether acceptance is required, and the
 * identifying strings of the first "terms" document. `verify` checks an acceptance record against
 * both. The embedded catalog is built from bytes linked in through `detail`, created lazily on
 * first use, and shared by the free functions. `parse_acceptance` and `write_acceptance` move the
 * record to and from JSON under the same member names.
 */
#include "legal/legal.hpp"

namespace zelvo::legal {

namespace detail {
extern const unsigned char kEmbeddedCatalog[];
extern const std::size_t kEmbeddedCatalogSize;
}  // namespace detail

namespace {

// Acceptance is required only when the "documents" array has exactly this many entries.
constexpr std::size_t kCatalogDocuments = 4;
constexpr std::size_t kMaxAppVersion = 32;

bool is_published(const json::Value& document) {
  if (!document.is_object()) return false;
  const auto* status = document.as_object().if_contains("status");
  return status != nullptr && status->is_string() && status->as_string() == "published";
}

std::optional<std::string> string_member(const json::Object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string().data(), v->as_string().size());
}

}  // namespace

Catalog::Catalog(std::string_view json_text) {
  const auto doc = json::parse_strict(json_text);
  // On unparsable text or a missing "documents" array the catalog stays empty: `required_` false
  // and no `terms_`, so `terms()` fails and `verify` always returns false.
  if (!doc || !doc->is_object()) return;
  const auto* documents = doc->as_object().if_contains("documents");
  if (documents == nullptr || !documents->is_array()) return;
  const auto& list = documents->as_array();

  required_ = list.size() == kCatalogDocuments;
  // A non-object entry counts as unpublished. For example, four entries with one "draft" gives
  // false, and three entries all "published" also gives false.
  for (const auto& document : list) required_ = required_ && is_published(document);

  for (const auto& document : list) {
    if (!document.is_object()) continue;
    const auto& object = document.as_object();
    const auto* key = object.if_contains("key");
    if (key == nullptr || !key->is_string() || key->as_string() != "terms") continue;
    // The first "terms" document decides, whether or not it is complete.
    auto locale = string_member(object, "locale");
    auto version = string_member(object, "version");
    auto content = string_member(object, "contentSha256");
    auto revision = string_member(object, "acceptanceRevision");
    if (locale && version && content && revision)
      terms_ = TermsDocument{"terms", std::move(*locale), std::move(*version), std::move(*content),
                             std::move(*revision)};
    break;
  }
}

const Catalog& Catalog::embedded() {
  // A function-local static, so the text is parsed on the first call only, and C++ makes that
  // initialization thread-safe.
  static const Catalog catalog(embedded_catalog_json());
  return catalog;
}

Result<TermsDocument> Catalog::terms() const {
  if (!terms_) return fail(code::legal_catalog_invalid);
  return *terms_;
}

bool Catalog::verify(const Acceptance& a, std::uint64_t now_ms) const {
  if (!terms_) return false;
  const TermsDocument& t = *terms_;
  // Preview must be the opposite of `required_`, so a required catalog demands `preview` false.
  // `accepted_at` must be 1 or more, so 0 always fails, and `now_ms` of 0 rejects every
  // acceptance.
  return a.document_key == t.key && a.locale == t.locale && a.version == t.version &&
         a.content_sha256 == t.content_sha256 && a.acceptance_revision == t.acceptance_revision &&
         a.preview == !required_ && a.accepted_at >= 1 && a.accepted_at <= now_ms &&
         a.channel == "first_run" && !a.app_version.empty() &&
         a.app_version.size() <= kMaxAppVersion;
}

std::string_view embedded_catalog_json() {
  // The size comes from the separate constant, so the bytes need no terminator.
  return {reinterpret_cast<const char*>(detail::kEmbeddedCatalog), detail::kEmbeddedCatalogSize};
}

bool acceptance_required() {
  return Catalog::embedded().acceptance_required();
}

bool verify_acceptance(const Acceptance& acceptance, std::uint64_t now_ms) {
  return Catalog::embedded().verify(acceptance, now_ms);
}

Result<Acceptance> parse_acceptance(const json::Value& value, std::string_view error_code) {
  auto fields = json::Fields::of(value, error_code);
  if (!fields) return fail(fields.error());
  Acceptance a;
  // Copies the named string member into `out`; returns false when it is missing or not a string.
  auto text = [&](std::string_view key, std::string& out) -> bool {
    auto v = fields->string(key);
    if (!v) return false;
    out.assign(v->data(), v->size());
    return true;
  };
  auto accepted_at = fields->uint64("acceptedAt");
  auto preview = fields->boolean("preview");
  // Short-circuiting stops at the first missing member, but every failure returns the same
  // `error_code`.
  if (!text("documentKey", a.document_key) || !text("locale", a.locale) ||
      !text("version", a.version) || !text("contentSha256", a.content_sha256) ||
      !text("acceptanceRevision", a.acceptance_revision) || !accepted_at ||
      !text("channel", a.channel) || !text("appVersion", a.app_version) || !preview)
    return fail(error_code);
  a.accepted_at = *accepted_at;
  a.preview = *preview;
  return a;
}

void write_acceptance(json::Writer& writer, const Acceptance& a) {
  // The members are written in `Acceptance` field order; `parse_acceptance` reads them by name, so
  // it accepts any order.
  writer.begin_object()
      .key("documentKey")
      .string(a.document_key)
      .key("locale")
      .string(a.locale)
      .key("version")
      .string(a.version)
      .key("contentSha256")
      .string(a.content_sha256)
      .key("acceptanceRevision")
      .string(a.acceptance_revision)
      .key("acceptedAt")
      .uint64(a.accepted_at)
      .key("channel")
      .string(a.channel)
      .key("appVersion")
      .string(a.app_version)
      .key("preview")
      .boolean(a.preview)
      .end_object();
}

}  // namespace zelvo::legal
