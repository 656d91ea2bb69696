/*
 * Tests decode_grants against hand-built JSON answers. grant() renders one valid grant and with()
 * swaps one substring in it, so each case breaks a single rule. The lease test fixes the poll
 * instant and moves now around the lease boundary.
 */
#include "headless/grants.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::headless {
namespace {

// Matches the hostLoginId written into grant(), so grants left unchanged belong to this host.
const std::string kLogin = "login-7";

// The fields text is appended after inputAllowed, just before the closing brace.
std::string grant(std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                  std::string fields = "") {
  std::string text = R"({"id":")" + id + R"(","hostLoginId":"login-7","mode":"managed",)" +
                     R"("state":"pending","leaseMs":5000,"hostAccessMode":"machine",)" +
                     R"("hostDevice":{"id":"h"},"controllerDevice":{"id":"c"},"inputAllowed":true)";
  return text + fields + "}";
}

std::string with(std::string text, std::string_view from, std::string_view to) {
  // Replaces only the first occurrence. Each case's search string occurs once, or its first
  // occurrence is the intended field, such as "5000" for leaseMs or "true" for inputAllowed.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Gives each grant its own identifier by replacing the last two hex digits with 10 + i, so n
// grants carry n different UUIDs ending 10, 11, 12 and so on.
std::string ids(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) {
    if (i) list += ",";
    list += grant("0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + i));
  }
  return list;
}

TEST(Grants, AnswersAndTheirOutcome) {
  struct Case {
    const char* name;
    std::string answer;
    std::string code;  // empty: accepted
    std::size_t count = 0;
  };
  const Case cases[] = {
      {"bare list", "[" + grant() + "]", "", 1},
      {"object form", R"({"grants":[)" + grant() + "]}", "", 1},
      {"empty", "[]", "", 0},
      {"four", "[" + ids(4) + "]", "", 4},
      {"five", "[" + ids(5) + "]", "machine_authentication_failed"},
      {"duplicate id", "[" + grant() + "," + grant() + "]", "machine_authentication_failed"},
      {"duplicate id in another spelling",
       "[" + grant() + "," + grant("{0F8FAD5B-D9CB-469F-A165-70867728950E}") + "]",
       "machine_authentication_failed"},
      {"id not a uuid", "[" + grant("session-1") + "]", "machine_authentication_failed"},
      {"id in braces", "[" + grant("{0f8fad5b-d9cb-469f-a165-70867728950e}") + "]", "", 1},
      {"lease 0", "[" + with(grant(), "5000", "0") + "]", "machine_authentication_failed"},
      {"lease 10000", "[" + with(grant(), "5000", "10000") + "]", "", 1},
      {"lease 10001", "[" + with(grant(), "5000", "10001") + "]", "machine_authentication_failed"},
      {"lease negative", "[" + with(grant(), "5000", "-5") + "]", "machine_authentication_failed"},
      {"lease fractional", "[" + with(grant(), "5000", "1.5") + "]",
       "machine_authentication_failed"},
      {"another login", "[" + with(grant(), "login-7", "login-8") + "]",
       "machine_authentication_failed"},
      {"another mode", "[" + with(grant(), "managed", "attended") + "]",
       "machine_authentication_failed"},
      {"unknown state", "[" + with(grant(), "pending", "paused") + "]",
       "machine_authentication_failed"},
      {"active", "[" + with(grant(), "pending", "active") + "]", "", 1},
      {"user access", "[" + with(grant(), R"("machine")", R"("user")") + "]",
       "machine_authentication_failed"},
      {"endpoint without id", "[" + with(grant(), R"({"id":"c"})", "{}") + "]",
       "machine_authentication_failed"},
      {"input as string", "[" + with(grant(), "true", R"("yes")") + "]",
       "machine_authentication_failed"},
      {"an element not an object", "[" + grant() + ",5]", "machine_authentication_failed"},
      {"a string", R"("grants")", "machine_authentication_failed"},
      {"object without grants", R"({"items":[]})", "machine_authentication_failed"},
  };
  // Now is 20 ms after the poll, well inside every lease the table accepts, so no case here fails
  // on expiry.
  const Instant poll{seconds(100)};
  for (const auto& c : cases) {
    const auto value = json::parse_strict(c.answer);
    ASSERT_TRUE(value) << c.name;
    const auto grants = decode_grants(*value, kLogin, poll, poll + milliseconds(20));
    if (c.code.empty()) {
      ASSERT_TRUE(grants) << c.name << ": " << grants.error().code();
      EXPECT_EQ(grants->size(), c.count) << c.name;
    } else {
      ASSERT_FALSE(grants) << c.name;
      EXPECT_EQ(grants.error().code(), c.code) << c.name;
    }
  }
}

TEST(Grants, ALeaseOverOnArrivalIsExpired) {
  const auto value = json::parse_strict("[" + grant() + "]");
  const Instant poll{seconds(100)};
  // At 4999 ms after the poll the 5000 ms lease has 1 ms left, so the grant is returned; at
  // exactly 5000 ms it has run out.
  const auto fields = decode_grants(*value, kLogin, poll, poll + milliseconds(4999));
  ASSERT_TRUE(fields);
  const Grant& g = fields->front();
  EXPECT_EQ(g.lease_ms, 5000u);
  EXPECT_EQ(g.host_device.id, "h");
  EXPECT_EQ(g.controller_device.id, "c");
  EXPECT_TRUE(g.input_allowed);
  EXPECT_EQ(decode_grants(*value, kLogin, poll, poll + milliseconds(5000)).error().code(),
            "lease_expired");
  // A rule broken elsewhere in the answer is reported as such, not as an expired lease.
  const auto mixed =
      json::parse_strict("[" + grant() + "," + ids(1) + "," +
                         with(grant("0f8fad5b-d9cb-469f-a165-708677289599"), "managed", "x") + "]");
  EXPECT_EQ(decode_grants(*mixed, kLogin, poll, poll + seconds(60)).error().code(),
            "machine_authentication_failed");
}

}  // namespace
}  // namespace zelvo::headless
