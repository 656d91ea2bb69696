#include "platform/file_security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine_store/test_machine.hpp"
#include "platform/files.hpp"

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;
using machine_store::testing::TestMachine;

// In these cases uid 0 maps to the local-system SID and gid 0 to administrators; any other id
// becomes "S-1-22-1-<uid>" or "S-1-22-2-<gid>", and the group is always left empty.
TEST(FileSecurity, TranslatesOwnerGroupAndModeByTheTable) {
  const TestMachine machine;
  const fs::path path = machine.root() / "f";
  machine_store::testing::write_all(path, "x");
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    SecurityDescriptor expected;
  };
  const std::string sy(sid::local_system), ba(sid::administrators), wd(sid::everyone);
  const Case cases[] = {
      {0, 0, 0770, {sy, {}, std::vector{Ace{0, 0, 0x1F01FF, sy}, Ace{0, 0, 0x1F01FF, ba}}}},
      {0,
       0,
       0640,
       {sy, {}, std::vector{Ace{0, 0, 0x130156 | 0x120089, sy}, Ace{0, 0, 0x120089, ba}}}},
      {1000,
       1001,
       0751,
       {"S-1-22-1-1000",
        {},
        std::vector{Ace{0, 0, 0x1F01FF, "S-1-22-1-1000"}, Ace{0, 0, 0x1200A9, "S-1-22-2-1001"},
                    Ace{0, 0, 0x1200A0, wd}}}},
      {0, 0, 0002, {sy, {}, std::vector{Ace{0, 0, 0x130156, wd}}}},
      {0, 0, 0000, {sy, {}, std::vector<Ace>{}}},
  };
  // Every case reuses the same file, and a failed chown or chmod stops the test rather than
  // comparing stale security.
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(get_file_security(path), c.expected) << std::oct << c.mode;
  }
  // Read and execute never carry a write-like right; write always does.
  for (mode_t bits = 1; bits < 8; ++bits) {
    ASSERT_EQ(::chmod(path.c_str(), bits), 0);
    const auto sd = get_file_security(path);
    // Owner and group still come from the last case (0, 0) and hold no bits here, so the only
    // entry is the one for everyone.
    ASSERT_TRUE(sd && sd->dacl && sd->dacl->size() == 1);
    EXPECT_EQ(((*sd->dacl)[0].mask & 0x500D0156) != 0, (bits & 02) != 0) << bits;
  }
  // A path that cannot be read gives nullopt, not an empty descriptor.
  EXPECT_FALSE(get_file_security(machine.root() / "missing"));
}

TEST(FileSecurity, CreatesDirectoriesWithTheirDescriptor) {
  const TestMachine machine;
  struct Case {
    const char* sddl;
    bool ok;
    mode_t mode;
  };
  // The inherit-only entry in the third case does not apply to the directory itself, so its group
  // bits stay clear; the last four cases must be refused.
  const Case cases[] = {
      {"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, 0770},
      {"O:SYG:BAD:P(A;;FA;;;SY)(A;;FR;;;BA)(A;;FX;;;WD)", true, 0741},
      {"O:BAG:BAD:P(A;;FA;;;SY)(A;OICIIO;FA;;;BU)", true, 0700},
      {"O:BAG:BAD:P(A;;FA;;;BU)", false, 0},
      {"O:BAG:BAD:P(D;;FA;;;WD)", false, 0},
      {"O:BUG:BAD:", false, 0},
      {"O:BAG:BA", false, 0},  // NULL DACL
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered directory, so one case's leftover cannot make the next one
    // fail as already existing.
    const fs::path dir = machine.root() / "d" / std::to_string(n++);
    fs::create_directories(dir.parent_path());
    const auto sd = parse_sddl(c.sddl);
    ASSERT_TRUE(sd) << c.sddl;
    EXPECT_EQ(create_directory(dir, *sd), c.ok) << c.sddl;
    EXPECT_EQ(fs::exists(dir), c.ok) << c.sddl;
    if (c.ok) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.sddl;
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
      // A second create on an existing directory must fail.
      EXPECT_FALSE(create_directory(dir, *sd)) << "already exists";
    }
  }
}

TEST(Files, NewFilesInheritTheDirectorysAccess) {
  const TestMachine machine;
  const fs::path dir = machine.root() / "d";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 0, 1000), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  const auto created = create_new_file(dir / "a");
  ASSERT_TRUE(created);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // Mode 0750 on the directory gives 0640 on the file: its execute bits are not carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(create_new_file(dir / "a").error(), FileError::already_exists);
  // The link dangles, yet it still counts as an entry, and its target must not be created.
  fs::create_symlink(dir / "b", dir / "link");
  EXPECT_EQ(create_new_file(dir / "link").error(), FileError::already_exists);
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_FALSE(open_file_for_read(dir / "link"));
  EXPECT_FALSE(open_file_for_append(dir / "link"));
  EXPECT_EQ(open_file_for_read(dir).error(), FileError::access_denied);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(open_file_for_read(dir / "fifo"));  // refused, not blocking
  // A FIFO is reported with the device attribute.
  EXPECT_EQ(query_entry_attributes(dir / "fifo")->attributes, kFileAttributeDevice);
}

}  // namespace
}  // namespace zelvo::platform
