// Several writers at once: replacements stay whole, journal lines stay whole.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "machine_store/journal.hpp"
#include "machine_store/protected_file.hpp"
#include "machine_store/test_machine.hpp"

namespace zelvo::machine_store {
namespace {

// Two writer threads each replace the registration file 40 times while this thread keeps reading
// it, then the final contents and the directory listing are checked.
TEST(ConcurrentStorage, ReplacementsAreWholeAndTheLastRenameWins) {
  const testing::TestMachine machine;
  // Seeds a first version so that even a read made before any writer's first rename finds a
  // complete file.
  ASSERT_TRUE(write_protected_file(kRegistrationFile, as_bytes("writer-0:round-000")));
  constexpr int kWriters = 2;
  constexpr int kRounds = 40;
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 1; w <= kWriters; ++w) {
    writers.emplace_back([w, &running] {
      for (int r = 0; r < kRounds; ++r) {
        char text[32];
        // `%03d` keeps every payload at exactly 18 characters for writers 1–2 and rounds 0–39,
        // e.g. "writer-2:round-007", so any torn or mixed read shows up as a wrong size.
        std::snprintf(text, sizeof text, "writer-%d:round-%03d", w, r);
        EXPECT_TRUE(write_protected_file(kRegistrationFile, as_bytes(text)));
      }
      // Decremented only after a writer's last write has returned, so the read loop ends once both
      // writers are done.
      running.fetch_sub(1);
    });
  }
  // Every read in the meantime sees one complete version, never a mix or a missing file.
  int reads = 0;
  // `reads == 0` forces at least one read even when both writers finish before the loop is
  // reached.
  while (running.load() > 0 || reads == 0) {
    const auto plain = read_protected_file(kRegistrationFile, kRegistrationSizeLimit);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), 18u);
    ASSERT_TRUE(plain->chars().starts_with("writer-"));
    ++reads;
  }
  for (auto& t : writers) t.join();
  const auto last = read_protected_file(kRegistrationFile, kRegistrationSizeLimit);
  ASSERT_TRUE(last);
  // Both writers end on round 39, so whichever rename came last the file ends in "round-039"; the
  // writer number is not checked.
  EXPECT_TRUE(last->chars().ends_with("round-039"));
  // No temporary file is left behind by a write that completed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(machine.data_directory()),
                          std::filesystem::directory_iterator()),
            1);
}

// Four threads each append 50 events; afterwards every line must be one of the expected whole
// lines, and the count must be exact.
TEST(ConcurrentStorage, JournalAppendsInterleaveAsWholeLines) {
  const testing::TestMachine machine;
  // The directory exists before the threads start, so each append only finds existing levels.
  ASSERT_TRUE(ensure_machine_data_directory());
  constexpr int kThreads = 4;
  constexpr int kAppends = 50;
  // One UUID in each of four text forms, each written to the journal exactly as given.
  const std::string ids[kThreads] = {
      "00000000-0000-4000-8000-000000000001", "{00000000-0000-4000-8000-000000000002}",
      "00000000000040008000000000000003", "urn:uuid:00000000-0000-4000-8000-000000000004"};
  std::vector<std::thread> threads;
  for (const auto& id : ids) {
    threads.emplace_back([&id] {
      const TestClock clock;
      for (int i = 0; i < kAppends; ++i)
        EXPECT_TRUE(append_event(i % 2 ? kConnectionEnded : kConnectionStarted, id, clock));
    });
  }
  for (auto& t : threads) t.join();

  // Eight possible lines: four ids times two events, each stamped with the default TestClock time.
  std::set<std::string> expected;
  for (const auto& id : ids) {
    expected.insert(journal_line(kConnectionStarted, id, TestClock().wall_ms()));
    expected.insert(journal_line(kConnectionEnded, id, TestClock().wall_ms()));
  }
  std::istringstream in(testing::read_all(machine.data_directory() / kJournalFile));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines)
    ASSERT_TRUE(expected.contains(line + "\n")) << line;
  // 4 × 50 = 200; together with the membership check, no line is lost or doubled.
  EXPECT_EQ(lines, kThreads * kAppends);
}

}  // namespace
}  // namespace zelvo::machine_store
