/*
 * Checks the print-queue request rules and the parsing of the install script's output with
 * table-driven cases, then runs install_print_queue against a simulated machine. The fixture
 * copies a PowerShell executable into the machine's Windows folder before each test. Tests steer
 * the simulated spooler by writing one fault line with set_spooler_fault, then read what was
 * stored with stored_queue. Each install test checks the returned queue or error code, and
 * sometimes also the spooler's JSON file.
 */
#include "print_queue/print_queue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "machine_store/test_machine.hpp"
#include "print_queue/test_powershell.hpp"

namespace zelvo::print_queue {
namespace {

using machine_store::testing::TestMachine;
using testing::install_powershell;
using testing::set_spooler_fault;
using testing::stored_queue;

// kName is "Zelvo-" + kU1 + "-" + kU2, which is 6 + 36 + 1 + 36 = 79 characters. kUri repeats kU1,
// kU2 and kHex32 in that order, so a name and endpoint built from these constants agree.
const std::string kU1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kU2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kHex32 = "00112233445566778899aabbccddeeff";
const std::string kName = "Zelvo-" + kU1 + "-" + kU2;
const std::string kUri = "ipp://127.0.0.1:8631/zelvo/" + kU1 + "/" + kU2 + "/" + kHex32;
const std::string kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Each byte goes through unsigned char before std::toupper, because passing a negative char value
// to it is undefined.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(PrintQueueRules, QueueNamesAndEndpoints) {
  const std::string tail = "/zelvo/" + kU1 + "/" + kU2 + "/" + kHex32;
  struct Case {
    std::string name;
    std::string uri;
    bool valid;
  };
  const Case cases[] = {
      {kName, kUri, true},
      {kName, "http://127.0.0.1:8631" + tail, true},
      {kName, "ipp://127.0.0.1:1" + tail, true},
      {kName, "ipp://127.0.0.1:65535" + tail, true},
      {kName + "-", kUri, true},
      {kName + "-" + std::string(24, 'a'), kUri, true},
      {kName + "-" + std::string(25, 'a'), kUri, false},
      {"Zelvo-" + std::string(24, 'L') + "-" + kU1 + "-" + kU2, kUri, true},
      {"Zelvo-" + std::string(25, 'L') + "-" + kU1 + "-" + kU2, kUri, false},
      {"Zelvo-Label-" + kU1 + "-" + kU2 + "-x", kUri, false},
      {"Zelvo-" + upper(kU1) + "-" + kU2,
       "ipp://127.0.0.1:8631/zelvo/" + upper(kU1) + "/" + kU2 + "/" + upper(kHex32), true},
      {kName + "-" + std::string(120 - kName.size() - 1, 'a'), kUri, false},  // suffix too long
      {std::string(121 - kName.size(), 'a') + kName, kUri, false},
      {"Zelvo_" + kU1 + "-" + kU2, kUri, false},
      {"Zelvo-Lab_el-" + kU1 + "-" + kU2, kUri, false},
      {"Zelvo-Lab el-" + kU1 + "-" + kU2, kUri, false},
      {"zelvo-" + kU1 + "-" + kU2, kUri, false},
      {"Zelvo-" + kU1, "ipp://127.0.0.1:8631/zelvo/" + kU1 + "/" + kU1 + "/" + kHex32, false},
      {"Zelvo-", kUri, false},
      {kName, "ipp://127.0.0.2:8631" + tail, false},
      {kName, "ipp://127.0.0.1:0" + tail, false},
      {kName, "ipp://127.0.0.1:65536" + tail, false},
      {kName, "ipp://127.0.0.1:" + tail, false},
      {kName, "ipps://127.0.0.1:8631" + tail, false},
      {kName, "ipp://localhost:8631" + tail, false},
      {kName, kUri + "/extra", false},
      {kName, kUri + "/", false},
      {kName, "ipp://127.0.0.1:8631/zelvo/" + upper(kU1) + "/" + kU2 + "/" + kHex32, false},
      {kName, "ipp://127.0.0.1:8631/zelvo/" + kU2 + "/" + kU1 + "/" + kHex32, false},
      {kName, "ipp://127.0.0.1:8631/zelvo/" + kU1 + "/" + kU2 + "/" + kHex32.substr(1), false},
      {kName, "ipp://127.0.0.1:8631/zelvo/" + kU1 + "/" + kU2 + "/" + kHex32 + "0", false},
      {kName, "ipp://127.0.0.1:8631/zelvo/" + kU1 + "/" + kU2 + "/" + kHex32.substr(1) + "g",
       false},
      {kName, "ipp://127.0.0.1:8631/Zelvo/" + kU1 + "/" + kU2 + "/" + kHex32, false},
  };
  // The streamed name and URI identify which table row failed.
  for (const auto& c : cases)
    EXPECT_EQ(validate_printer_request(c.name, c.uri), c.valid) << c.name << " " << c.uri;
  // The label shape at its longest fits the name limit; one more character does not.
  EXPECT_EQ(("Zelvo-" + std::string(24, 'L') + "-" + kU1 + "-" + kU2).size(), 104u);
}

TEST(PrintQueueRules, OwnerSids) {
  struct Case {
    std::string sid;
    bool valid;
  };
  // An empty SID is accepted, and so is the bare prefix "S-1-". "S-1-" plus 156 digits is 160
  // characters and passes, while 161 fails. A lowercase prefix, letters or spaces after the prefix
  // are all refused.
  const Case cases[] = {
      {"", true},
      {kUser, true},
      {"S-1-5-18", true},
      {"S-1-", true},
      {"S-1", false},
      {"s-1-5-18", false},
      {"S-1-5-X", false},
      {"S-1-5 18", false},
      {"S-1-" + std::string(156, '1'), true},
      {"S-1-" + std::string(157, '1'), false},
      {"X-1-5-18", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_owner_sid(c.sid), c.valid) << c.sid;
}

TEST(PrintQueueAnswer, SuccessForms) {
  const std::string object =
      R"({"name":")" + kName +
      R"(","port":"http://127.0.0.1:8631/x","driver":"Microsoft IPP Class Driver"})";
  const std::string array = R"([")" + kName + R"(","port","Microsoft IPP Class Driver"])";
  struct Case {
    std::string output;
    bool accepted;
  };
  // Leading byte order marks and whitespace before the answer are tolerated, and so is whitespace
  // after it. Anything else after it is refused, including a second object. An object needs
  // exactly the keys name, port and driver, all strings, with a non-empty port. An array needs
  // exactly three strings. The name must equal the one passed in, and the driver must be
  // "Microsoft IPP Class Driver".
  const Case cases[] = {
      {object, true},
      {"\xEF\xBB\xBF" + object, true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF \r\n" + object + "\r\n\r\n", true},
      {array, true},
      {" \t" + array + "\n", true},
      {object + "x", false},
      {object + object, false},
      {R"({"name":")" + kName + R"(","port":"","driver":"Microsoft IPP Class Driver"})", false},
      {R"({"name":")" + kName + R"(","port":"p","driver":"Generic / Text Only"})", false},
      {R"({"name":")" + kName + R"(x","port":"p","driver":"Microsoft IPP Class Driver"})", false},
      {R"({"name":")" + kName + R"(","port":"p","driver":"Microsoft IPP Class Driver","x":1})",
       false},
      {R"({"name":")" + kName + R"(","port":"p"})", false},
      {R"({"name":")" + kName + R"(","port":7,"driver":"Microsoft IPP Class Driver"})", false},
      {R"([")" + kName + R"(","p"])", false},
      {R"([")" + kName + R"(","p","Microsoft IPP Class Driver",""])", false},
      {"\xFF" + object, false},  // the replacement character is not whitespace
      {"", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) {
    const auto queue = parse_script_success(c.output, kName);
    EXPECT_EQ(queue.has_value(), c.accepted) << c.output;
    // Error codes are compared only for rows that are meant to be refused and actually were. Every
    // refused form yields the same code.
    if (!c.accepted && !queue) {
      EXPECT_EQ(queue.error().code(), code::print_queue_unavailable);
    }
  }
}

TEST(PrintQueueAnswer, FailureLines) {
  struct Case {
    std::string output;
    std::string code;
  };
  // The composed code is print_queue_<phase>_<number>_<native>. Only the first error line counts,
  // though a native line may come before it. A number that is not decimal, or is outside 32-bit
  // signed range (2147483648), becomes 0. The native text stops at a space and is cut to 80
  // characters. An unknown phase, an empty phase or a prefix that does not start the line gives
  // print_queue_unavailable.
  const Case cases[] = {
      {"ZELVO_PRINT_ERROR:install:-2147024891\r\nZELVO_PRINT_NATIVE:0x80070005\r\n",
       "print_queue_install_-2147024891_0x80070005"},
      {"noise\nZELVO_PRINT_ERROR: lookup:-2146233087 \nZELVO_PRINT_NATIVE:\n",
       "print_queue_lookup_-2146233087_"},
      {"ZELVO_PRINT_ERROR:acl\n", "print_queue_acl_0_"},
      {"ZELVO_PRINT_ERROR:describe:abc\nZELVO_PRINT_NATIVE:0x1,0x2 zz\n",
       "print_queue_describe_0_0x1,0x2"},
      {"ZELVO_PRINT_ERROR:install:2147483648\n", "print_queue_install_0_"},
      {"ZELVO_PRINT_ERROR:install:5\nZELVO_PRINT_ERROR:acl:6\n", "print_queue_install_5_"},
      {"ZELVO_PRINT_NATIVE:0x80070005\nZELVO_PRINT_ERROR:acl:-1\n",
       "print_queue_acl_-1_0x80070005"},
      {"ZELVO_PRINT_ERROR:other:5\n", "print_queue_unavailable"},
      {"ZELVO_PRINT_ERROR:\n", "print_queue_unavailable"},
      {" ZELVO_PRINT_ERROR:install:5\n", "print_queue_unavailable"},
      {"", "print_queue_unavailable"},
      {"ZELVO_PRINT_ERROR:install:1\nZELVO_PRINT_NATIVE:" + std::string(100, 'a') + "\n",
       "print_queue_install_1_" + std::string(80, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_script_failure(c.output).code(), c.code) << c.output;
}

// Runs against the simulated machine's PowerShell and its print spooler.
class PrintQueueInstall : public ::testing::Test {
 protected:
  // The macro names the executable copied into the machine, so every test below runs a real
  // process rather than calling into the library.
  void SetUp() override { install_powershell(machine_.root(), ZELVO_POWERSHELL_STANDIN); }
  TestMachine machine_;
};

TEST_F(PrintQueueInstall, CreatesTheLockedDownQueue) {
  const auto queue = install_print_queue(kName, kUri, kUser);
  ASSERT_TRUE(queue.has_value()) << queue.error().code();
  EXPECT_EQ(queue->name, kName);
  EXPECT_EQ(queue->driver, kRequiredDriver);
  const auto stored = stored_queue(machine_.root(), kName);
  ASSERT_TRUE(stored.has_value());
  // The spooler is given the endpoint over plain HTTP.
  const std::string http = "http://" + kUri.substr(std::string("ipp://").size());
  EXPECT_EQ(stored->at("ippUrl").as_string(), http);
  EXPECT_EQ(queue->port, http);
  // The owner SID passed to the install appears in two of the expected entries. The other entries
  // do not depend on the owner.
  EXPECT_EQ(
      stored->at("permissionSddl").as_string(),
      "D:(A;;0x00020008;;;LS)(A;OIIO;0x00020020;;;LS)(A;;0x000F004C;;;SY)"
      "(A;OIIO;0x000F0030;;;SY)(A;;0x000F004C;;;BA)(A;OIIO;0x000F0030;;;BA)(A;;0x000F004C;;;" +
          kUser + ")(A;OIIO;0x000F0030;;;" + kUser + ")");

  // A second install of the same name fails in the lookup and leaves the queue as it was.
  const auto before =
      machine_store::testing::read_all(testing::spooler(machine_.root()) / (kName + ".json"));
  const auto again = install_print_queue(kName, kUri, "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), "print_queue_lookup_-2146233087_");
  EXPECT_EQ(machine_store::testing::read_all(testing::spooler(machine_.root()) / (kName + ".json")),
            before);
}

TEST_F(PrintQueueInstall, WithoutOwnerTheScriptGrantsItsOwnIdentity) {
  const auto queue = install_print_queue(kName, kUri, "");
  ASSERT_TRUE(queue.has_value()) << queue.error().code();
  const auto stored = stored_queue(machine_.root(), kName);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(std::string(stored->at("permissionSddl").as_string()).find(";;;S-1-5-18)"),
            std::string::npos);
}

// Each row fails a different rule: a lowercase owner SID prefix, an underscore in the name, and a
// host other than 127.0.0.1.
TEST_F(PrintQueueInstall, InvalidRequestsRunNothing) {
  struct Case {
    std::string name;
    std::string uri;
    std::string owner;
  };
  const Case cases[] = {
      {kName, kUri, "s-1-5-18"},
      {kName + "_", kUri, ""},
      {kName, "ipp://127.0.0.2:8631/zelvo/" + kU1 + "/" + kU2 + "/" + kHex32, ""},
  };
  for (const auto& c : cases) {
    const auto queue = install_print_queue(c.name, c.uri, c.owner);
    ASSERT_FALSE(queue.has_value());
    EXPECT_EQ(queue.error().code(), code::print_queue_invalid);
  }
  // The stand-in makes the spooler folder on its first run: nothing ran.
  EXPECT_FALSE(std::filesystem::exists(testing::spooler(machine_.root())));
}

TEST_F(PrintQueueInstall, PhaseFailuresAreComposedAndLeaveNoQueue) {
  struct Case {
    std::string fault;
    std::string code;
  };
  // Each fault makes one phase of the script fail with the given number. The expected code
  // composes that phase, the number and the native codes the script reports. The install row
  // carries two native codes joined by a comma. An unexpected driver fails in the describe phase.
  // After every failure, no queue may be stored.
  const Case cases[] = {
      {"fail lookup -2147023143 The spooler service is not reachable",
       "print_queue_lookup_-2147023143_0x800706d9"},
      {"fail install -2147024891 Access is denied. (0x80070005)",
       "print_queue_install_-2147024891_0x80070005,0x80070005"},
      {"fail acl -2147024809 The parameter is incorrect.",
       "print_queue_acl_-2147024809_0x80070057"},
      {"fail describe -2147023838 The printer name is invalid.",
       "print_queue_describe_-2147023838_0x80070422"},
      {"driver Generic / Text Only", "print_queue_describe_-2146233087_"},
  };
  for (const auto& c : cases) {
    set_spooler_fault(machine_.root(), c.fault);
    const auto queue = install_print_queue(kName, kUri, kUser);
    ASSERT_FALSE(queue.has_value()) << c.fault;
    EXPECT_EQ(queue.error().code(), c.code);
    EXPECT_FALSE(stored_queue(machine_.root(), kName).has_value()) << c.fault;
  }
}

TEST_F(PrintQueueInstall, OutputAndAnswerLimits) {
  // The flood fault yields print_queue_unavailable, the same code as an unparseable answer.
  set_spooler_fault(machine_.root(), "flood 16385");
  auto queue = install_print_queue(kName, kUri, kUser);
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().code(), code::print_queue_unavailable);

  // An answer behind a byte order mark is accepted.
  set_spooler_fault(machine_.root(), "bom");
  queue = install_print_queue(kName, kUri, kUser);
  EXPECT_TRUE(queue.has_value()) << queue.error().code();
}

TEST_F(PrintQueueInstall, AScriptThatHangsIsEndedAfterTheTimeLimit) {
  set_spooler_fault(machine_.root(), "hang");
  // The test clock is passed in so the timeout is measured on its time. After the failure it must
  // show more than kScriptTimeLimit elapsed.
  TestClock clock;
  const Instant start = clock.now();
  const auto queue = install_print_queue(kName, kUri, kUser, clock);
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().code(), code::print_queue_timeout);
  EXPECT_GT(clock.now() - start, kScriptTimeLimit);
}

TEST_F(PrintQueueInstall, AMissingPowerShellIsUnavailable) {
  // Removing the Windows folder deletes the PowerShell copy made in SetUp, so the install has
  // nothing to run.
  std::filesystem::remove_all(machine_.root() / "Windows");
  const auto queue = install_print_queue(kName, kUri, kUser);
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().code(), code::print_queue_unavailable);
}

}  // namespace
}  // namespace zelvo::print_queue
