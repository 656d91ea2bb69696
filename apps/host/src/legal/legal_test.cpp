/*
 * Tests the legal catalog. The embedded catalog text must equal the repository's catalog.json and
 * hold four draft documents, with a fixed member order and hashes that match their text and source
 * files. Acceptance is required only when exactly four documents are all published. An Acceptance
 * verifies only against the catalog's terms entry and within fixed time and field limits.
 * Acceptance records are written in a fixed order and parsed strictly. make_catalog builds small
 * catalogs of the shipped shape, and valid_for derives a matching Acceptance from a catalog's
 * terms entry, so each case changes a single field.
 */
#include "legal/legal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "zelvo/common/codec.hpp"

namespace zelvo::legal {
namespace {

// Built from the compile-time source-root macro, so the tests compare against the files in the
// source tree rather than copies in the build tree.
const std::string kSourceDir = std::string(ZELVO_SOURCE_DIR) + "/apps/host/src/legal";

// Reads the whole file in binary mode so the bytes stay exact for the equality and hash checks; an
// unreadable file yields an empty string, which then fails the comparison rather than erroring.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies a JSON string into std::string so EXPECT_EQ can compare it with literals and print it on
// failure.
std::string str(const json::Value& v) {
  return std::string(v.as_string().data(), v.as_string().size());
}

TEST(ShippedCatalog, IsTheRepositoryFileWithItsFixedMembers) {
  // A byte-for-byte comparison, so an edit to catalog.json that is not carried into the embedded
  // copy fails here.
  EXPECT_EQ(embedded_catalog_json(), read_file(kSourceDir + "/catalog.json"));
  const auto doc = json::parse_strict(embedded_catalog_json());
  ASSERT_TRUE(doc && doc->is_object());
  EXPECT_EQ(doc->as_object().at("schemaVersion"), 1);
  const auto& documents = doc->as_object().at("documents").as_array();
  ASSERT_EQ(documents.size(), 4u);

  // Expected key and canonical URL by position; documents[i] is paired with expected[i], so the
  // document order is fixed too.
  const std::pair<const char*, const char*> expected[] = {
      {"terms", "/tr/kullanim-kosullari"},
      {"privacy", "/tr/gizlilik-politikasi"},
      {"kvkk", "/tr/kvkk-aydinlatma-metni"},
      {"safety", "/tr/sorumluluk-bildirimi"},
  };
  // Comparing the iterated key sequence with this list checks at once that no member is missing or
  // extra and that the members are stored in this order.
  const std::vector<std::string> members = {"key",
                                            "locale",
                                            "version",
                                            "acceptanceRevision",
                                            "effectiveAt",
                                            "publishedAt",
                                            "status",
                                            "canonicalUrl",
                                            "sourceFile",
                                            "sourceSha256",
                                            "approvalReference",
                                            "title",
                                            "contentSha256",
                                            "text",
                                            "html"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& d = documents[i].as_object();
    SCOPED_TRACE(expected[i].first);
    std::vector<std::string> order;
    // Iterating the object yields the keys in stored order, so order records the catalog's member
    // sequence.
    for (const auto& m : d) order.emplace_back(m.key());
    EXPECT_EQ(order, members);
    EXPECT_EQ(str(d.at("key")), expected[i].first);
    EXPECT_EQ(str(d.at("canonicalUrl")), expected[i].second);
    EXPECT_EQ(str(d.at("locale")), "tr");
    EXPECT_EQ(str(d.at("version")), "1.0-draft.1");
    EXPECT_EQ(str(d.at("acceptanceRevision")), "2026-10-17-preview-1");
    EXPECT_EQ(str(d.at("status")), "draft");
    EXPECT_TRUE(d.at("effectiveAt").is_null());
    EXPECT_TRUE(d.at("publishedAt").is_null());
    EXPECT_TRUE(d.at("approvalReference").is_null());
    EXPECT_FALSE(d.at("title").as_string().empty());
    EXPECT_TRUE(d.at("html").as_string().starts_with("<article lang=\"tr\">"));
    // The hashes name exactly the text shipped and the source it was built from.
    EXPECT_EQ(str(d.at("contentSha256")), sha256_hex(as_bytes(str(d.at("text")))));
    EXPECT_EQ(
        str(d.at("sourceSha256")),
        sha256_hex(as_bytes(read_file(kSourceDir + "/documents/" + str(d.at("sourceFile"))))));
  }
  // With all four documents in draft, the shipped catalog asks for no acceptance.
  EXPECT_FALSE(acceptance_required());
  // The parsed terms entry of Catalog::embedded carries the hash of documents[0], the first entry,
  // keyed terms.
  EXPECT_EQ(Catalog::embedded().terms()->content_sha256,
            str(documents[0].as_object().at("contentSha256")));
}

// A catalog of the shipped shape with the given statuses; `edit` may change it further.
std::string make_catalog(std::vector<std::string> statuses,
                         const std::function<void(json::Array&)>& edit = {}) {
  // Each synthetic document has only key, locale, version, acceptanceRevision, status,
  // contentSha256 and text; its text is its key and the hash is taken over that key, so text and
  // hash agree.
  json::Array documents;
  // Keys are picked by i % 5, so a fifth status produces the key extra and a sixth would repeat
  // terms.
  const char* keys[] = {"terms", "privacy", "kvkk", "safety", "extra"};
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    json::Object d;
    d["key"] = keys[i % 5];
    d["locale"] = "tr";
    d["version"] = "1.0";
    d["acceptanceRevision"] = std::string("rev-") + keys[i % 5];
    d["status"] = statuses[i];
    d["contentSha256"] = sha256_hex(as_bytes(keys[i % 5]));
    d["text"] = keys[i % 5];
    documents.push_back(std::move(d));
  }
  // edit runs on the array before it is wrapped, so a case can replace or corrupt single
  // documents.
  if (edit) edit(documents);
  json::Object catalog;
  catalog["schemaVersion"] = 1;
  catalog["documents"] = std::move(documents);
  // KeyOrder::as_stored writes the members in the order the objects hold them.
  return json::write(catalog, json::KeyOrder::as_stored);
}

// Four published statuses: the shape for which acceptance_required is true.
const std::vector<std::string> kPublished(4, "published");

TEST(LegalCatalog, RequiresAcceptanceOnlyWhenAllFourArePublished) {
  struct Case {
    const char* what;
    std::string catalog;
    bool required;
  };
  // Each case breaks one condition: exactly four documents, every status the exact string
  // published, every document an object with a string status, and text that parses strictly with
  // no duplicate member and an array of documents. Every broken case yields false rather than an
  // error.
  const Case cases[] = {
      {"four published", make_catalog(kPublished), true},
      {"three published, one draft", make_catalog({"published", "published", "draft", "published"}),
       false},
      {"three published", make_catalog({"published", "published", "published"}), false},
      {"five published", make_catalog(std::vector<std::string>(5, "published")), false},
      {"case differs", make_catalog({"published", "published", "published", "Published"}), false},
      {"one is not an object", make_catalog(kPublished, [](json::Array& d) { d[3] = "published"; }),
       false},
      {"status not a string",
       make_catalog(kPublished, [](json::Array& d) { d[1].as_object()["status"] = true; }), false},
      {"not JSON", "{\"documents\":[", false},
      {"duplicate member", R"({"documents":[],"documents":[]})", false},
      {"documents not an array", R"({"documents":{}})", false},
      {"shipped drafts", std::string(embedded_catalog_json()), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Catalog(c.catalog).acceptance_required(), c.required) << c.what;
}

// Builds an Acceptance from the catalog's terms entry with channel first_run and app version
// 1.4.2; preview is set to the opposite of acceptance_required, so for a draft catalog it is true.
Acceptance valid_for(const Catalog& catalog, std::uint64_t at) {
  const auto terms = catalog.terms();
  EXPECT_TRUE(terms);
  return {terms->key,
          terms->locale,
          terms->version,
          terms->content_sha256,
          terms->acceptance_revision,
          at,
          "first_run",
          "1.4.2",
          !catalog.acceptance_required()};
}

TEST(LegalCatalog, VerifiesAcceptanceAgainstTheTermsDocument) {
  // Verification time in ms; every case starts from accepted_at = kNow - 1000 before its edit.
  constexpr std::uint64_t kNow = 1'800'000'000'000;
  const Catalog published(make_catalog(kPublished));
  const Catalog draft(make_catalog({"draft", "draft", "draft", "draft"}));
  const Catalog shipped = Catalog::embedded();
  using Edit = std::function<void(Acceptance&)>;
  struct Case {
    const char* what;
    Edit edit;
    bool accepted;
  };
  // Bounds traced from the cases: accepted_at must lie in 1..kNow, so 0 and kNow + 1 fail;
  // app_version must be 1 to 32 bytes; channel must be exactly first_run; key, locale, version,
  // revision and the lower-case hex hash must match the terms entry.
  const Case cases[] = {
      {"as given", [](Acceptance&) {}, true},
      {"accepted right now", [](Acceptance& a) { a.accepted_at = kNow; }, true},
      {"accepted at 1 ms", [](Acceptance& a) { a.accepted_at = 1; }, true},
      {"accepted at 0", [](Acceptance& a) { a.accepted_at = 0; }, false},
      {"one ms in the future", [](Acceptance& a) { a.accepted_at = kNow + 1; }, false},
      {"preview flipped", [](Acceptance& a) { a.preview = !a.preview; }, false},
      {"other channel", [](Acceptance& a) { a.channel = "settings"; }, false},
      {"channel case", [](Acceptance& a) { a.channel = "First_run"; }, false},
      {"channel padded", [](Acceptance& a) { a.channel = "first_run "; }, false},
      {"empty app version", [](Acceptance& a) { a.app_version.clear(); }, false},
      {"32-byte app version", [](Acceptance& a) { a.app_version.assign(32, '9'); }, true},
      {"33-byte app version", [](Acceptance& a) { a.app_version.assign(33, '9'); }, false},
      {"another document", [](Acceptance& a) { a.document_key = "privacy"; }, false},
      {"another locale", [](Acceptance& a) { a.locale = "en"; }, false},
      {"another version", [](Acceptance& a) { a.version += "x"; }, false},
      {"another revision", [](Acceptance& a) { a.acceptance_revision += "x"; }, false},
      {"upper-case content hash",
       [](Acceptance& a) {
         for (auto& c : a.content_sha256) c = static_cast<char>(std::toupper(c));
       },
       false},
  };
  // Every case runs against a published, an all-draft and the shipped catalog, so these rules hold
  // whether or not acceptance is required; only the expected preview flag follows the catalog.
  for (const Catalog* catalog : {&published, &draft, &shipped}) {
    for (const auto& c : cases) {
      Acceptance a = valid_for(*catalog, kNow - 1000);
      c.edit(a);
      EXPECT_EQ(catalog->verify(a, kNow), c.accepted)
          << c.what << (catalog->acceptance_required() ? " (published)" : " (draft)");
    }
  }

  // The privacy document's own identifiers do not stand for the terms.
  const auto doc = json::parse_strict(make_catalog(kPublished));
  // Index 1 is privacy in make_catalog's key order.
  const auto& privacy = doc->as_object().at("documents").as_array()[1].as_object();
  // accepted_at 5 is in range, so only the privacy identifiers can make verification fail.
  Acceptance naming_privacy = valid_for(published, 5);
  naming_privacy.document_key = "privacy";
  naming_privacy.acceptance_revision = str(privacy.at("acceptanceRevision"));
  naming_privacy.content_sha256 = str(privacy.at("contentSha256"));
  EXPECT_FALSE(published.verify(naming_privacy, kNow));
}

TEST(LegalCatalog, WithoutAUsableTermsDocumentNothingVerifies) {
  // An acceptance that is valid for the unedited published catalog; each variant below must reject
  // it because its terms entry is unusable.
  const Acceptance a = valid_for(Catalog(make_catalog(kPublished)), 5);
  const std::string catalogs[] = {
      make_catalog(kPublished, [](json::Array& d) { d[0].as_object()["key"] = "Terms"; }),
      make_catalog(kPublished, [](json::Array& d) { d[0].as_object().erase("locale"); }),
      make_catalog(kPublished, [](json::Array& d) { d[0].as_object()["version"] = 1; }),
      // The first "terms" decides even if a later one would match.
      make_catalog(kPublished,
                   [](json::Array& d) {
                     // The first terms entry loses its hash and a complete copy is appended, so a
                     // lookup that skipped ahead to the copy would succeed.
                     json::Value copy = d[0];
                     d[0].as_object().erase("contentSha256");
                     d.push_back(copy);
                   }),
      "not json",
  };
  for (const auto& text : catalogs) {
    const Catalog catalog(text);
    // terms() fails with legal_catalog_invalid for a wrongly cased key, a missing locale, a
    // non-string version, a hashless first entry and unparsable text.
    EXPECT_EQ(catalog.terms().error(), code::legal_catalog_invalid) << text;
    EXPECT_FALSE(catalog.verify(a, 10)) << text;
  }
}

TEST(AcceptanceRecord, WritesInRecordOrderAndReadsStrictly) {
  // 64 'a' characters give a lower-case hex string of hash length.
  const Acceptance a{"terms",
                     "tr",
                     "1.0-draft.1",
                     std::string(64, 'a'),
                     "2026-10-17-preview-1",
                     1'790'000'000'123,
                     "first_run",
                     "2.0.1",
                     true};
  std::string out;
  json::Writer w(out);
  write_acceptance(w, a);
  // The record is written in a fixed order, documentKey first and preview last, with acceptedAt as
  // a bare integer.
  EXPECT_EQ(out,
            "{\"documentKey\":\"terms\",\"locale\":\"tr\",\"version\":\"1.0-draft.1\","
            "\"contentSha256\":\"" +
                std::string(64, 'a') +
                "\",\"acceptanceRevision\":\"2026-10-17-preview-1\","
                "\"acceptedAt\":1790000000123,\"channel\":\"first_run\","
                "\"appVersion\":\"2.0.1\",\"preview\":true}");
  // A round trip: the text is parsed back under the given error code and compared with the
  // original through operator==.
  const auto parsed = parse_acceptance(*json::parse_strict(out), code::legal_acceptance_required);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, a);

  const char* members[] = {
      "documentKey", "locale",  "version",    "contentSha256", "acceptanceRevision",
      "acceptedAt",  "channel", "appVersion", "preview"};
  // Every member is required and must not be null; for either breach parse_acceptance reports the
  // code the caller passed, here x.
  for (const char* m : members) {
    auto v = *json::parse_strict(out);
    v.as_object().erase(m);
    EXPECT_EQ(parse_acceptance(v, "x").error(), "x") << "without " << m;
    v.as_object()[m] = nullptr;
    EXPECT_EQ(parse_acceptance(v, "x").error(), "x") << "null " << m;
  }
  // acceptedAt must be a non-negative integer that fits in 64 bits; a negative, fractional or
  // quoted value, or one past the largest unsigned 64-bit value, is rejected by the parser or by
  // parse_acceptance.
  for (const char* bad : {"-1", "1.5", "\"5\"", "18446744073709551616"}) {
    auto text = out;
    // 13 is the length of 1790000000123, so only the acceptedAt value is replaced.
    text.replace(text.find("1790000000123"), 13, bad);
    const auto v = json::parse_strict(text);
    EXPECT_FALSE(v && parse_acceptance(*v, "x")) << bad;
  }
  // A value that is not an object is rejected.
  EXPECT_FALSE(parse_acceptance(json::Value("terms"), "x"));
}

}  // namespace
}  // namespace zelvo::legal
