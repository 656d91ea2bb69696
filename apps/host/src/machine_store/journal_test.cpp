/*
 * Tests `append_event` and `journal_line` on a fresh TestMachine. It checks the exact bytes of
 * each line and the refusal of bad events, ids and a zero clock. It also checks that an append is
 * refused, and the existing bytes left alone, once the journal has been replaced by a link, given
 * another owner, made readable by everyone or turned into a directory.
 */
#include "machine_store/journal.hpp"

#include <gtest/gtest.h>

#include "machine_store/protected_file.hpp"
#include "machine_store/test_machine.hpp"

namespace zelvo::machine_store {
namespace {

namespace fs = std::filesystem;
using testing::TestMachine;

// Used below in three forms: as here, braced upper-case and with a "urn:uuid:" prefix.
constexpr std::string_view kId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

class Journal : public ::testing::Test {
 protected:
  fs::path journal() const { return machine_.data_directory() / kJournalFile; }
  TestMachine machine_;
  // A nonzero start, because `append_event` refuses a clock that reads 0.
  TestClock clock_{1'765'500'000'123};
};

TEST_F(Journal, AppendsOneExactLinePerEvent) {
  ASSERT_TRUE(append_event(kConnectionStarted, kId, clock_));
  EXPECT_EQ(testing::mode_of(journal()), 0660u);  // the directory's trusted classes
  // 1765500000123 + 2500 = 1765500002623; both later lines carry it because the clock is not moved
  // between them.
  clock_.advance(std::chrono::milliseconds(2500));
  const std::string braced = "{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}";
  ASSERT_TRUE(append_event(kConnectionEnded, braced, clock_));
  ASSERT_TRUE(append_event(kConnectionEnded, "urn:uuid:" + std::string(kId), clock_));
  // Key order is event, sessionId and timeMs, with no spaces and one LF per line; the braced
  // upper-case id is not normalised.
  EXPECT_EQ(
      testing::read_all(journal()),
      R"({"event":"connection_started","sessionId":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3","timeMs":1765500000123})"
      "\n"
      R"({"event":"connection_ended","sessionId":"{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}","timeMs":1765500002623})"
      "\n"
      R"({"event":"connection_ended","sessionId":"urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3","timeMs":1765500002623})"
      "\n");
}

TEST_F(Journal, RefusesBadInputAndWritesNothing) {
  // Event names must match exactly, case included. The last id would smuggle a second JSON line
  // into the journal if it were accepted.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"connection_resumed", kId},
      {"Connection_Started", kId},
      {"", kId},
      {kConnectionStarted, "not-a-uuid"},
      {kConnectionStarted, ""},
      {kConnectionStarted, " 0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"},
      {kConnectionStarted, "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\n{\"event\":\"x\"}"},
  };
  for (const auto& [event, id] : cases) {
    const auto r = append_event(event, id, clock_);
    ASSERT_FALSE(r) << event << " " << id;
    EXPECT_EQ(r.error(), code::machine_storage_protection_required);
  }
  // These checks fail before the journal is opened, so none of the cases creates the file.
  EXPECT_FALSE(fs::exists(journal()));
  // A wall clock before 1970 (read as 0).
  const TestClock before_1970(0);
  // A zero clock is only read after the file has been opened for append, so the journal may exist
  // but must stay empty.
  const auto r = append_event(kConnectionStarted, kId, before_1970);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), code::machine_storage_protection_required);
  EXPECT_TRUE(!fs::exists(journal()) || fs::file_size(journal()) == 0);
}

TEST_F(Journal, RefusesAJournalThatIsNotProtected) {
  struct Case {
    const char* name;
    // Tampers with the journal after a good first append; `root` is the TestMachine root, a place
    // outside the data directory.
    void (*arrange)(const fs::path& journal, const fs::path& root);
  };
  const Case cases[] = {
      {"replaced by a link",
       [](const fs::path& j, const fs::path& root) {
         fs::rename(j, root / "real.jsonl");
         // The journal's name now holds a link to the real file; the entry's own attributes are
         // examined, so the link is refused rather than followed.
         fs::create_symlink(root / "real.jsonl", j);
       }},
      {"owned by a user",
       [](const fs::path& j, const fs::path&) { (void)::chown(j.c_str(), 1000, 0); }},
      {"readable by everyone",
       [](const fs::path& j, const fs::path&) { ::chmod(j.c_str(), 0664); }},
      {"a directory",
       [](const fs::path& j, const fs::path&) {
         fs::remove(j);
         fs::create_directory(j);
       }},
  };
  for (const auto& c : cases) {
    // Each case gets its own machine, so no case sees the journal left by another.
    const TestMachine machine;
    const fs::path j = machine.data_directory() / kJournalFile;
    ASSERT_TRUE(append_event(kConnectionStarted, kId, clock_));
    c.arrange(j, machine.root());
    // A directory has no contents to keep, so its baseline is empty; for the link, read_all
    // follows it to the real file.
    const std::string before = fs::is_directory(j) ? "" : testing::read_all(j);
    const auto r = append_event(kConnectionEnded, kId, clock_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), code::machine_storage_protection_required);
    if (!fs::is_directory(j)) {
      // Unchanged bytes show that the refused append wrote nothing.
      EXPECT_EQ(testing::read_all(j), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelvo::machine_store
