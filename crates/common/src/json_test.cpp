/*
 * Tests the strict JSON layer against explicit expectations: the parser's rules for duplicates,
 * depth, trailing text and number range; reuse of one StrictParser across documents; lending long
 * strings from the input; the footprint estimate; the Fields accessors; and the Writer. Parsed
 * values feed Fields, footprint and write, so each test parses first and then checks what those
 * helpers report. Failures print the input text, or its first 40 characters, through the streamed
 * message.
 */
#include "zelvo/common/json.hpp"

#include <gtest/gtest.h>
#include <boost/json/memory_resource.hpp>
#include <boost/json/parse.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

namespace zelvo::json {
namespace {

// Duplicates must be caught in nested objects inside arrays, and across the eighteen-key objects
// where only the first and last keys clash. A key spelled with an escape counts as the same key.
// Trailing whitespace is accepted, while trailing text, a second document, a trailing comma, a
// comment, a bad byte inside a string, and empty or truncated input are all refused.
TEST(StrictJson, RefusesDuplicatesAtAnyDepthAndMalformedInput) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"b":1}})", false},
      {R"([{"x":[{"y":1,"z":{"k":1,"k":null}}]}])", false},
      {R"({"a":{"b":1},"b":{"a":1}})", true},  // same keys in different objects
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17,"r":18})",
       true},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17,"a":18})",
       false},
      {R"({"\u0061":1,"a":2})", false},  // escaped spelling of the same key
      {R"({"a":1} )", true},
      {R"({"a":1} x)", false},
      {R"({"a":1}{"a":1})", false},
      {R"({"a":1,})", false},
      {R"({"a":1 /* c */})", false},
      {"\"\xff\"", false},
      {"", false},
      {"{", false},
      {"[1,2", false},
      {"nul", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text;
}

TEST(StrictJson, BoundsDepth) {
  // Exactly kMaxDepth nested arrays parse; one more level is refused. The million unclosed
  // brackets must be refused without needing the closing half.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_TRUE(parse_strict(ok));
  EXPECT_FALSE(parse_strict(deep));
  EXPECT_FALSE(parse_strict(std::string(1'000'000, '[')));
}

TEST(StrictJson, KeepsSixtyFourBitIntegersExact) {
  // 18446744073709551615 is the largest uint64 and 18446744073709551616 is one past it, so "big"
  // must not come back as an integer.
  const auto v = parse_strict(
      R"({"max":18446744073709551615,"i64":9223372036854775807,"min":-9223372036854775808,"big":18446744073709551616})");
  ASSERT_TRUE(v);
  const Fields f(v->get_object(), "bad");
  EXPECT_EQ(f.uint64("max"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(f.int64("max"));
  EXPECT_EQ(f.int64("i64"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(f.uint64("i64"), 9223372036854775807u);
  EXPECT_EQ(f.int64("min"), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(f.uint64("min"));
  EXPECT_FALSE(f.uint64("big"));  // beyond 64 bits is not an integer any more
  // The 53 characters are the 7 of {"max": plus 20 digits, then the 7 of ,"i64": plus 19 digits,
  // showing both integers are written digit for digit.
  EXPECT_EQ(write(*v, KeyOrder::as_stored).substr(0, 53),
            R"({"max":18446744073709551615,"i64":9223372036854775807)");
}

TEST(StrictJson, NumbersBeyondTheDoubleRange) {
  struct Case {
    const char* text;
    std::optional<double> value;  // nullopt: refused
  };
  // A zero mantissa gives zero with its sign kept whatever the exponent, and 1e-400 underflows to
  // 0. 1e400, -1e400 and 0.1e400 (which is 1e399) overflow and are refused, while the largest
  // finite double is read exactly.
  const Case cases[] = {
      {"[0e400]", 0.0},      {"[-0.0E9994]", -0.0},
      {"[0.000e+999]", 0.0}, {"[1e-400]", 0.0},
      {"[1e400]", {}},       {"[-1e400]", {}},
      {"[0.1e400]", {}},     {"[1.7976931348623157e308]", 1.7976931348623157e308},
  };
  StrictParser parser;
  for (const auto& c : cases) {
    const auto v = parser.parse(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (!v) continue;
    const double d = v->at(0).as_double();
    EXPECT_EQ(d, *c.value) << c.text;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own.
    EXPECT_EQ(std::signbit(d), std::signbit(*c.value)) << c.text;
  }
}

// Each failed parse, whether from a duplicate key or truncation, must leave nothing in the parser
// that changes the next result.
TEST(StrictJson, ReusedParserStartsClean) {
  StrictParser parser;
  EXPECT_FALSE(parser.parse(R"({"a":{"b":1,"b":2}})"));
  EXPECT_TRUE(parser.parse(R"({"b":1})"));
  EXPECT_FALSE(parser.parse(R"({"a":[1)"));
  const auto v = parser.parse(R"({"a":[1]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v, KeyOrder::as_stored), R"({"a":[1]})");
  // A document refused inside an escaped key (read in parts) leaves no half key behind.
  EXPECT_FALSE(parser.parse("{\"k\\/k\n\":1}"));
  const auto after = parser.parse(R"({"a":1,"b":{"c":2}})");
  ASSERT_TRUE(after);
  EXPECT_EQ(write(*after, KeyOrder::as_stored), R"({"a":1,"b":{"c":2}})");
}

// With a threshold of 32, an unescaped string of at least 32 characters is stored empty in the
// Value, and text_of returns a view into the input text. The input must therefore outlive any use
// of those views. Shorter strings, escaped strings and a root string are copied into the Value.
TEST(StrictJson, LendsLargeUnescapedStringsFromTheText) {
  constexpr std::size_t kLendFrom = 32;
  const std::string big(kLendFrom, 'x');
  const std::string small(kLendFrom - 1, 'y');
  const std::string text = R"({"a":")" + big + R"(","b":[")" + small + R"(",")" + big +
                           R"(",{"c":")" + big + R"("}],"d":"\/)" + big + R"(","e":")" + big +
                           R"("})";
  StrictParser parser;
  auto parsed = parser.parse_lending(text, kLendFrom);
  ASSERT_TRUE(parsed);
  // Moving the document keeps what was lent.
  const Value v = std::move(*parsed);
  // A string is lent only if its bytes lie inside the buffer of text, so the check compares
  // pointers rather than contents.
  const auto in_text = [&text](std::string_view s) {
    return s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size();
  };
  struct Case {
    const Value& value;
    std::string expected;
    bool lent;
  };
  const Case cases[] = {
      {v.at("a"), big, true},
      {v.at("b").at(0), small, false},  // below the threshold: copied
      {v.at("b").at(1), big, true},
      {v.at("b").at(2).at("c"), big, true},
      {v.at("d"), "/" + big, false},  // escaped: the text does not hold it as it reads
      {v.at("e"), big, true},
  };
  for (const auto& c : cases) {
    const auto t = parser.text_of(c.value);
    ASSERT_TRUE(t) << c.expected;
    EXPECT_EQ(*t, c.expected);
    EXPECT_EQ(in_text(*t), c.lent) << c.expected;
    // A lent string is empty in the Value itself, so code that reads get_string directly sees
    // nothing and has to go through text_of.
    EXPECT_EQ(c.value.get_string().empty(), c.lent) << c.expected;
  }
  EXPECT_FALSE(parser.text_of(v.at("b")));  // not a string

  // A document that is one string is not lent; duplicates are still refused.
  const auto root = parser.parse_lending('"' + big + '"', kLendFrom);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->get_string(), big);
  EXPECT_FALSE(parser.parse_lending(R"({"a":")" + big + R"(","a":")" + big + R"("})", kLendFrom));

  // A later parse forgets the loans of the earlier one.
  const auto plain = parser.parse(R"({"a":")" + big + R"("})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(parser.text_of(plain->at("a")), big);
}

// Counts what a tree built on it holds: the bytes of its live allocations.
class CountingResource : public boost::json::memory_resource {
 public:
  std::size_t held = 0;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    held += n;
    return ::operator new(n, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    held -= n;
    ::operator delete(p, std::align_val_t(align));
  }
  // Resources compare equal only when they are the same object.
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

// Boost's parser, run on a counting resource, measures what a comparable tree really allocates.
// footprint must be at least that plus the root Value, and at most twice it plus 64 bytes. The
// cases span scalars, one long string, and many small arrays, objects and keys.
TEST(Footprint, CoversWhatTheParsedTreeHolds) {
  const auto repeat = [](std::string_view part, std::size_t n, std::string_view open = "[",
                         std::string_view close = "]") {
    std::string out(open);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += part;
    }
    return out + std::string(close);
  };
  std::string many_keys = "{";
  // Builds {"k0":1,...,"k999":1}; the comma is left out before the first key.
  for (int i = 0; i < 1000; ++i) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  many_keys += "}";
  const std::string cases[] = {
      "{}",
      "0",
      R"("short")",
      R"({"type":"data","sessionId":"0d2c6a51-6f1b-4bb1-9b5e-7c1f1c3bd0aa","sequence":1})",
      "\"" + std::string(100000, 'x') + "\"",
      repeat("0", 100000),
      repeat("[0]", 100000),
      repeat("{}", 100000),
      repeat(R"({"a":[]})", 50000),
      many_keys,
  };
  for (const std::string& text : cases) {
    CountingResource counted;
    const boost::json::value tree = boost::json::parse(text, &counted);
    const auto ours = parse_strict(text);
    ASSERT_TRUE(ours) << text.substr(0, 40);
    const std::size_t estimate = footprint(*ours);
    EXPECT_GE(estimate, sizeof(Value) + counted.held) << text.substr(0, 40);
    // Close enough to bound memory by: within a block's overhead per allocation.
    EXPECT_LE(estimate, 2 * (sizeof(Value) + counted.held) + 64) << text.substr(0, 40);
  }
  // A parsed value may cost many times its text.
  const std::string arrays = repeat("[0]", 100000);
  // The text here is 1 + 300000 + 99999 + 1 = 400001 bytes, so the footprint must exceed 3200008
  // bytes.
  EXPECT_GT(footprint(*parse_strict(arrays)), 8 * arrays.size());
}

// string requires a string member, and returns the error code given to Fields for null, absent or
// wrongly typed members. optional_string accepts null or absence as nullopt but still refuses a
// wrong type. only refuses any member outside the list, and of refuses a value that is not an
// object.
TEST(Fields, TypesPresenceAndUnknownMembers) {
  const auto v = parse_strict(R"({"s":"x","n":null,"b":true,"d":1.5,"i":3,"o":{},"a":[]})");
  ASSERT_TRUE(v);
  auto f = Fields::of(*v, "bad_record");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->string("s"), "x");
  EXPECT_EQ(f->string("n").error(), "bad_record");   // null is not a string
  EXPECT_EQ(f->string("zz").error(), "bad_record");  // absent
  EXPECT_EQ(f->string("b").error(), "bad_record");   // wrong type
  EXPECT_EQ(f->optional_string("n").value(), std::nullopt);
  EXPECT_EQ(f->optional_string("zz").value(), std::nullopt);
  EXPECT_FALSE(f->optional_string("i"));
  ASSERT_NE(f->find("n"), nullptr);
  EXPECT_TRUE(f->find("n")->is_null());
  EXPECT_EQ(f->find("zz"), nullptr);
  EXPECT_FALSE(f->int64("d"));  // 1.5 is not an integer
  EXPECT_EQ(f->number("i"), 3.0);
  EXPECT_EQ(f->number("d"), 1.5);
  EXPECT_TRUE(f->object("o"));
  EXPECT_FALSE(f->object("a"));
  EXPECT_EQ(f->optional_array("zz").value(), nullptr);
  EXPECT_TRUE(f->only({"s", "n", "b", "d", "i", "o", "a"}));
  EXPECT_EQ(f->only({"s", "n", "b", "d", "i", "o"}).error(), "bad_record");
  EXPECT_FALSE(Fields::of(Value(1), "bad_record"));
}

TEST(Writer, CompactInBothOrders) {
  // Holds a quote, a newline and a control character, so the test covers escaping as well as key
  // order.
  const auto v = parse_strict(R"({"b":1,"a":{"z":null,"B":[true,"x\"\n\u0001"]},"_":-2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v, KeyOrder::as_stored),
            R"({"b":1,"a":{"z":null,"B":[true,"x\"\n\u0001"]},"_":-2})");
  // Ascending order applies at every depth: '_' (0x5f) sorts before 'a' (0x61), and 'B' (0x42)
  // before 'z'.
  EXPECT_EQ(write(*v, KeyOrder::ascending),
            R"({"_":-2,"a":{"B":[true,"x\"\n\u0001"],"z":null},"b":1})");
  // Ascending byte order, not locale order: bytes above 0x7f sort last.
  const auto u = parse_strict("{\"\xc3\xa9\":1,\"z\":2}");
  ASSERT_TRUE(u);
  EXPECT_EQ(write(*u, KeyOrder::ascending), "{\"z\":2,\"\xc3\xa9\":1}");
}

// Each float is written as the shortest text that reads back to the same float, so 0.1f gives
// "0.1" and not its longer double expansion. Small magnitudes use an exponent form, as in "1e-07".
TEST(Writer, FloatsInShortestRoundTripForm) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {{0.1f, "0.1"},
                        {1.0f, "1"},
                        {0.5f, "0.5"},
                        {0.3333333f, "0.3333333"},
                        {1e-7f, "1e-07"},
                        {-0.0f, "-0"},
                        {16777216.0f, "16777216"}};
  for (const auto& c : cases) {
    std::string out;
    Writer(out).f32(c.value);
    EXPECT_EQ(out, c.text);
    // Reading the text back as a float gives the same bits.
    const float back = std::strtof(out.c_str(), nullptr);
    EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0) << out;
  }
  std::string out;
  Writer w(out);
  // NaN has no JSON form, so it is written as null; the calls chain, which lets one statement
  // build nested output.
  w.begin_object().key("x").f32(0.25f).key("nan").f32(std::numeric_limits<float>::quiet_NaN());
  w.key("list").begin_array().int64(1).uint64(2).boolean(false).null().end_array().end_object();
  EXPECT_EQ(out, R"({"x":0.25,"nan":null,"list":[1,2,false,null]})");
}

}  // namespace
}  // namespace zelvo::json

namespace zelvo::json {
namespace {

// Each special character is placed at every position of a 20-byte run, so it is escaped correctly
// at the start, middle or end of any stretch of plain bytes.
TEST(Writer, EscapesAtEveryPositionOfLongRuns) {
  const std::pair<char, std::string> specials[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}};
  for (const auto& [c, escaped] : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = c;
      std::string out;
      append_quoted(out, text);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + escaped + std::string(19 - at, 'a') + "\"");
    }
  }
  std::string plain;
  // DEL and bytes above 0x7f pass through unchanged; only quote, backslash and control bytes are
  // escaped.
  append_quoted(plain, "\x7f\xc3\xa9 !#~0123456789");  // bytes that need no escape
  EXPECT_EQ(plain, "\"\x7f\xc3\xa9 !#~0123456789\"");
}

}  // namespace
}  // namespace zelvo::json
