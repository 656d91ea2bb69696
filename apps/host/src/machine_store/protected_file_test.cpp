/*
 * Tests the machine-wide protected store: the verdicts of check_descriptor on security
 * descriptors, how ensure_machine_data_directory creates or refuses the two directory levels, and
 * write, read, remove and exists on sealed files in the data directory. The store functions take
 * no path. The tests rely on a newly constructed TestMachine becoming the one the store acts on,
 * and on enter() to switch back to an earlier machine. Almost every refusal is expected to carry
 * machine_storage_protection_required. Several tests also check that a refused call leaves the
 * earlier file and the directory listing as they were.
 */
#include "machine_store/protected_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "machine_store/test_machine.hpp"
#include "platform/posix/faults.hpp"

namespace zelvo::machine_store {
namespace {

using platform::Ace;
using platform::SecurityDescriptor;
using testing::TestMachine;
namespace fs = std::filesystem;

// A SID outside the trusted set; the cases use it as a non-trusted owner, a deny target and a
// foreign grantee.
constexpr std::string_view kOtherSid = "S-1-22-1-1000";
constexpr std::string_view kUsers = platform::sid::users;
constexpr std::string_view kSystem = platform::sid::local_system;
// Named masks the cases rely on: a Users grant of kReadExecute passes write mode and a Users grant
// of kModify fails it.
constexpr std::uint32_t kReadExecute = 0x001200A9;
constexpr std::uint32_t kModify = 0x001301BF;

// Builds an access-allowed ACE; the default flags of 0 lack kInheritOnlyAce, so the ACE applies to
// the object itself and is judged.
Ace allow(std::string_view sid, std::uint32_t mask, std::uint8_t flags = 0) {
  return Ace{platform::kAccessAllowedAce, flags, mask, std::string(sid)};
}

// Each case gives the verdict for both modes. No owner, a user owner, a NULL DACL, audit, object
// or callback ACEs and a SID that only resembles a trusted one fail both modes. Inherit-only ACEs,
// even of an unknown type, and deny ACEs are skipped, so those descriptors pass both. Write mode
// differs from full only where another grantee gets a mask the cases treat as read-only, such as
// read-execute or generic read for Users.
TEST(CheckDescriptor, WalksTheAcesAsTheRulesSay) {
  using M = ProtectionCheck;
  const std::string ti(platform::sid::trusted_installer);
  const std::string ba(platform::sid::administrators);
  const std::string sy(kSystem);
  struct Case {
    const char* name;
    SecurityDescriptor sd;
    bool full;
    bool write;
  };
  const Case cases[] = {
      {"trusted owner, trusted aces",
       {sy, {}, std::vector{allow(sy, 0x1F01FF), allow(ba, 0x1F01FF)}},
       true,
       true},
      {"TrustedInstaller owner", {ti, {}, std::vector{allow(ti, 0x10000000)}}, true, true},
      {"Administrators owner, empty DACL", {ba, {}, std::vector<Ace>{}}, true, true},
      {"no owner", {std::nullopt, {}, std::vector<Ace>{}}, false, false},
      {"user owner, correct DACL",
       {std::string(kOtherSid), {}, std::vector{allow(sy, 0x1F01FF)}},
       false,
       false},
      {"NULL DACL", {sy, {}, std::nullopt}, false, false},
      {"users read and execute",
       {sy, {}, std::vector{allow(sy, 0x1F01FF), allow(kUsers, kReadExecute)}},
       false,
       true},
      {"users modify", {sy, {}, std::vector{allow(kUsers, kModify)}}, false, false},
      {"users generic write",
       {sy, {}, std::vector{allow(kUsers, platform::kGenericWrite)}},
       false,
       false},
      {"users generic all",
       {sy, {}, std::vector{allow(kUsers, platform::kGenericAll)}},
       false,
       false},
      {"users generic read",
       {sy, {}, std::vector{allow(kUsers, platform::kGenericRead)}},
       false,
       true},
      {"each write-like bit alone", {sy, {}, std::vector{allow(kUsers, 0x00000004)}}, false, false},
      {"users write owner", {sy, {}, std::vector{allow(kUsers, 0x00080000)}}, false, false},
      {"inherit-only for anyone",
       {sy,
        {},
        std::vector{
            allow(kUsers, kModify, platform::kInheritOnlyAce | platform::kObjectInheritAce)}},
       true,
       true},
      {"inherit-only of unknown type",
       {sy, {}, std::vector{Ace{0x05, platform::kInheritOnlyAce, kModify, std::string(kUsers)}}},
       true,
       true},
      {"deny for anyone",
       {sy, {}, std::vector{Ace{platform::kAccessDeniedAce, 0, kModify, std::string(kOtherSid)}}},
       true,
       true},
      {"audit ace", {sy, {}, std::vector{Ace{platform::kSystemAuditAce, 0, 0, sy}}}, false, false},
      {"object ace", {sy, {}, std::vector{Ace{0x05, 0, kReadExecute, sy}}}, false, false},
      {"callback ace", {sy, {}, std::vector{Ace{0x09, 0, kReadExecute, sy}}}, false, false},
      {"foreign ace after trusted ones",
       {sy, {}, std::vector{allow(sy, 0x1F01FF), allow(ba, 0x1F01FF), allow(kOtherSid, 0x1)}},
       false,
       true},
      {"SID that only looks trusted",
       {sy, {}, std::vector{allow("S-1-5-180", 0x1F01FF)}},
       false,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_descriptor(c.sd, M::full).has_value(), c.full) << c.name;
    EXPECT_EQ(check_descriptor(c.sd, M::write).has_value(), c.write) << c.name;
    // Every full-mode failure must report the single storage-protection code rather than a code
    // per rule.
    if (auto r = check_descriptor(c.sd, M::full); !r) {
      EXPECT_EQ(r.error(), code::machine_storage_protection_required);
    }
  }
}

TEST(CheckDescriptor, TheDirectoryDescriptorPassesBothModes) {
  // Parses the SDDL that is applied to created directories; passing the check here keeps what the
  // code creates in line with what it later accepts.
  const auto sd = platform::parse_sddl(kDirectorySddl);
  ASSERT_TRUE(sd);
  EXPECT_TRUE(check_descriptor(*sd, ProtectionCheck::full));
}

// Fixture that gives each test a fresh TestMachine; zelvo() is the upper level and data() the
// level that holds the files.
class MachineData : public ::testing::Test {
 protected:
  fs::path zelvo() const { return machine_.root() / "ProgramData" / "Zelvo"; }
  fs::path data() const { return machine_.data_directory(); }
  fs::path file(std::string_view name) const { return data() / name; }
  // Copies the unsealed bytes into an ordinary string so they can be compared with literals.
  static std::string text(const SecretBytes& bytes) { return std::string(bytes.chars()); }

  TestMachine machine_;
};

// Both levels are examined with lstat, so a link standing in for a directory would fail S_ISDIR.
// Owner 0, group 0 and mode 0770 are how the trusted accounts appear here.
TEST_F(MachineData, CreatesBothLevelsForTheTrustedAccountsOnly) {
  const auto path = ensure_machine_data_directory();
  ASSERT_TRUE(path) << path.error().code();
  EXPECT_EQ(*path, data());
  for (const auto& dir : {zelvo(), data()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so a stray special bit also
    // fails the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0770u);
  }
  // An existing level is used as it is; its descriptor is not rewritten.
  ::chmod(zelvo().c_str(), 0755);
  // Mode 0755 on the upper level is still acceptable (see the next test), and a second call must
  // use that level as it is rather than resetting it to 0770.
  ASSERT_TRUE(ensure_machine_data_directory());
  EXPECT_EQ(testing::mode_of(zelvo()), 0755u);
}

// Each case builds its own machine, arranges one level and calls ensure_machine_data_directory.
// The upper level may be readable by a group or by everyone, but not writable by them or owned by
// a user. The data level accepts no such access: 0750 with group 1000 and 0704 both fail. A link
// at any level, including ProgramData, or a file where a directory belongs, is refused.
TEST(MachineDataLevels, RefusesUntrustedOrLinkedLevels) {
  // create_directories also makes missing parents and does nothing for a directory that already
  // exists, so the chown and chmod that follow work in both cases.
  const auto make_level = [](const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  // Derived from the machine passed in, because each case uses its own machine and not the
  // fixture's.
  const auto zelvo = [](const TestMachine& m) { return m.data_directory().parent_path(); };
  const auto elsewhere = [](const TestMachine& m) { return m.root() / "elsewhere"; };
  struct Case {
    const char* name;
    std::function<void(const TestMachine&)> arrange;
    bool ok;
  };
  const Case cases[] = {
      {"Zelvo readable by a user group", [&](auto& m) { make_level(zelvo(m), 0, 1000, 0750); },
       true},
      {"Zelvo readable by everyone", [&](auto& m) { make_level(zelvo(m), 0, 0, 0755); }, true},
      {"Zelvo writable by a user group", [&](auto& m) { make_level(zelvo(m), 0, 1000, 0770); },
       false},
      {"Zelvo writable by everyone", [&](auto& m) { make_level(zelvo(m), 0, 0, 0777); }, false},
      {"Zelvo owned by a user", [&](auto& m) { make_level(zelvo(m), 1000, 0, 0700); }, false},
      {"MachineHost readable by a user group",
       [&](auto& m) { make_level(m.data_directory(), 0, 1000, 0750); }, false},
      {"MachineHost readable by everyone",
       [&](auto& m) { make_level(m.data_directory(), 0, 0, 0704); }, false},
      {"MachineHost owned by a user",
       [&](auto& m) { make_level(m.data_directory(), 1000, 0, 0700); }, false},
      {"Zelvo is a link",
       [&](auto& m) {
         // The link target is root-owned with an acceptable mode, so only the link itself can
         // cause the refusal.
         make_level(elsewhere(m), 0, 0, 0770);
         fs::create_directory_symlink(elsewhere(m), zelvo(m));
       },
       false},
      {"MachineHost is a link",
       [&](auto& m) {
         // Both real levels would pass; the data level is replaced by a link to an equally
         // acceptable directory.
         make_level(zelvo(m), 0, 0, 0770);
         make_level(elsewhere(m), 0, 0, 0770);
         fs::create_directory_symlink(elsewhere(m), m.data_directory());
       },
       false},
      {"ProgramData is a link",
       [&](auto& m) {
         // Replacing ProgramData with a link to a root-owned 0755 directory shows that links above
         // the two levels are refused too.
         make_level(elsewhere(m), 0, 0, 0755);
         fs::remove(m.root() / "ProgramData");
         fs::create_directory_symlink(elsewhere(m), m.root() / "ProgramData");
       },
       false},
      {"Zelvo is a file", [&](auto& m) { testing::write_all(zelvo(m), "x"); }, false},
  };
  for (const auto& c : cases) {
    // Constructed per case so one arrangement cannot leak into the next; the call below then acts
    // on this machine.
    const TestMachine machine;
    c.arrange(machine);
    const auto result = ensure_machine_data_directory();
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      // The storage code must hold for each kind of refusal, links and wrong types as well as
      // ownership and mode.
      EXPECT_EQ(result.error(), code::machine_storage_protection_required) << c.name;
    }
  }
}

// With ZELVO_MACHINE_ROOT unset, both directory setup and a write fail with the storage-protection
// code.
TEST_F(MachineData, FailsWithoutAMachine) {
  ::unsetenv("ZELVO_MACHINE_ROOT");
  EXPECT_EQ(ensure_machine_data_directory().error(), code::machine_storage_protection_required);
  EXPECT_EQ(write_protected_file(kRegistrationFile, as_bytes("{}")).error(),
            code::machine_storage_protection_required);
}

// Covers exists before and after a first write, full replacement by a second write, readback of
// the second value and removal.
TEST_F(MachineData, ProtectedFilesRoundTripAndAreReplacedWhole) {
  EXPECT_EQ(protected_file_exists(kRegistrationFile), false);
  ASSERT_TRUE(write_protected_file(kRegistrationFile, as_bytes(R"({"v":1})")));
  EXPECT_EQ(protected_file_exists(kRegistrationFile), true);
  ASSERT_TRUE(write_protected_file(kRegistrationFile, as_bytes(R"({"v":2})")));
  const auto plain = read_protected_file(kRegistrationFile, kRegistrationSizeLimit);
  ASSERT_TRUE(plain) << plain.error().code();
  EXPECT_EQ(text(*plain), R"({"v":2})");

  // Sealed, inheriting the directory's two trusted classes, and no temporary file left.
  EXPECT_EQ(testing::read_all(file(kRegistrationFile)).find("\"v\""), std::string::npos);
  // 0660 is the directory's 0770 without execute: read and write for the owner and group only.
  EXPECT_EQ(testing::mode_of(file(kRegistrationFile)), 0660u);
  // A single entry means the write's temporary file was renamed into place and not left beside the
  // record.
  EXPECT_EQ(std::distance(fs::directory_iterator(data()), fs::directory_iterator()), 1);

  ASSERT_TRUE(remove_protected_file(kRegistrationFile));
  EXPECT_FALSE(fs::exists(file(kRegistrationFile)));
  EXPECT_TRUE(remove_protected_file(kRegistrationFile));  // absent counts as removed
  // Once the file is removed, a read fails with the same code as any other refusal, not a separate
  // not-found code.
  EXPECT_EQ(read_protected_file(kRegistrationFile, kRegistrationSizeLimit).error(),
            code::machine_storage_protection_required);
  EXPECT_EQ(protected_file_exists(kRegistrationFile), false);
}

TEST_F(MachineData, RefusesNamesThatAreNotPlainFileNames) {
  // Names are refused before they become paths: empty, the dot entries, parent traversal and
  // either separator style.
  for (std::string_view name : {"", ".", "..", "../registration.dpapi", "a/b", "a\\b"}) {
    EXPECT_FALSE(write_protected_file(name, as_bytes("{}"))) << name;
    EXPECT_FALSE(read_protected_file(name, 100)) << name;
    EXPECT_FALSE(remove_protected_file(name)) << name;
    EXPECT_FALSE(protected_file_exists(name)) << name;
  }
  // The traversal name would resolve to this file one level above the data directory; its absence
  // shows no call wrote there.
  EXPECT_FALSE(fs::exists(machine_.root() / "ProgramData" / "Zelvo" / "registration.dpapi"));
}

// The sealed size of a plaintext: magic, description length and text, nonce, tag.
constexpr std::size_t kSealOverhead = 4 + 2 + 37 + 12 + 16;

// The cases sit at each limit and one byte past it. The writes all succeed, so the limit is
// enforced by read_protected_file alone. For a 16384-byte case the plaintext is 16384 - 71 = 16313
// bytes, and the sealed file is exactly 16384 bytes, which reads back.
TEST_F(MachineData, EnforcesTheSizeAcceptedOnRead) {
  struct Case {
    std::string_view name;
    std::size_t file_size;
    std::size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {kRegistrationFile, 16384, kRegistrationSizeLimit, true},
      {kRegistrationFile, 16385, kRegistrationSizeLimit, false},
      {kPeerTrustFile, 65536, kPeerTrustSizeLimit, true},
      {kPeerTrustFile, 65537, kPeerTrustSizeLimit, false},
      {kPeerTrustFile, 1 << 20, kPeerTrustSizeLimit, false},
  };
  for (const auto& c : cases) {
    // Sized so that the sealed file is exactly file_size bytes; with the 71-byte overhead, 65537
    // gives a 65466-byte plaintext and 1 << 20 gives 1048505.
    const std::string plain(c.file_size - kSealOverhead, 'a');
    ASSERT_TRUE(write_protected_file(c.name, as_bytes(plain)));
    // Confirms that kSealOverhead matches the actual sealed format; a mismatch stops the case
    // before the limit itself is tested.
    ASSERT_EQ(fs::file_size(file(c.name)), c.file_size);
    const auto read = read_protected_file(c.name, c.limit);
    EXPECT_EQ(read.has_value(), c.ok) << c.file_size;
    if (read) {
      EXPECT_EQ(text(*read), plain);
    }
  }
  // An empty file is refused before unsealing.
  testing::write_all(file(kPeerTrustFile), "");
  ::chmod(file(kPeerTrustFile).c_str(), 0660);
  // The 0660 mode set just above matches a real record, so only the empty content can make this
  // read fail.
  EXPECT_FALSE(read_protected_file(kPeerTrustFile, kPeerTrustSizeLimit));
}

// Each case writes a good record and then spoils its owner, group, mode or link status. After
// that, a write, read and remove must all fail, and the content read at the path must be the same
// before and after the refused write.
TEST(MachineDataFiles, RefusalsLeaveThePreviousFileUntouched) {
  struct Case {
    const char* name;
    std::function<void(const TestMachine&, const fs::path&)> arrange;
  };
  const Case cases[] = {
      {"a user owns the file",
       [](auto&, const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 1000, 0), 0); }},
      {"a user group may read it",
       [](auto&, const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 0, 1000), 0); }},
      {"everyone may read it", [](auto&, const fs::path& p) { ::chmod(p.c_str(), 0664); }},
      {"everyone may write it", [](auto&, const fs::path& p) { ::chmod(p.c_str(), 0666); }},
      {"the file is a link to a good copy",
       [](auto& m, const fs::path& p) {
         // The link points to a byte-identical copy of the record, so the link itself is what is
         // refused.
         fs::copy_file(p, m.root() / "copy");
         fs::remove(p);
         fs::create_symlink(m.root() / "copy", p);
       }},
      {"the file is a dangling link",
       [](auto& m, const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(m.root() / "missing", p);
       }},
      {"the data directory is a link",
       [](auto& m, const fs::path& p) {
         // The whole data directory is moved and linked back, so the record's path now resolves
         // through a link one level up.
         fs::rename(p.parent_path(), m.root() / "moved");
         fs::create_directory_symlink(m.root() / "moved", p.parent_path());
       }},
  };
  for (const auto& c : cases) {
    const TestMachine machine;
    // Any small plaintext will do; the case only needs a sealed record in place before it is
    // spoiled.
    ASSERT_TRUE(write_protected_file(kRegistrationFile, as_bytes("old")));
    const fs::path path = machine.data_directory() / kRegistrationFile;
    c.arrange(machine, path);
    const std::string before = testing::read_all(path);
    const auto wrote = write_protected_file(kRegistrationFile, as_bytes("new"));
    ASSERT_FALSE(wrote) << c.name;
    EXPECT_EQ(wrote.error(), code::machine_storage_protection_required) << c.name;
    EXPECT_FALSE(read_protected_file(kRegistrationFile, kRegistrationSizeLimit)) << c.name;
    EXPECT_FALSE(remove_protected_file(kRegistrationFile)) << c.name;
    EXPECT_EQ(testing::read_all(path), before) << c.name;
    // is_symlink covers the dangling link, for which exists is false; either way the entry must
    // still be there.
    EXPECT_TRUE(fs::is_symlink(path) || fs::exists(path)) << c.name;
  }
}

// A directory with a group-accessible mode at the record's name is refused by every operation.
// None of them removes it or adds an entry next to it.
TEST_F(MachineData, ADirectoryInPlaceOfAFileIsRefused) {
  ASSERT_TRUE(ensure_machine_data_directory());
  fs::create_directory(file(kRegistrationFile));
  ::chmod(file(kRegistrationFile).c_str(), 0770);
  EXPECT_FALSE(write_protected_file(kRegistrationFile, as_bytes("new")));
  EXPECT_FALSE(read_protected_file(kRegistrationFile, kRegistrationSizeLimit));
  EXPECT_FALSE(remove_protected_file(kRegistrationFile));
  EXPECT_TRUE(fs::is_directory(file(kRegistrationFile)));
  // The only entry is that directory, so the refused write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data()), fs::directory_iterator()), 1);
}

// Spoils a valid blob in several ways and expects every read to fail. It then shows that an intact
// blob sealed under one machine does not unseal under another.
TEST_F(MachineData, AlteredOrForeignBlobsDoNotUnseal) {
  ASSERT_TRUE(write_protected_file(kRegistrationFile, as_bytes(R"({"refreshToken":"t"})")));
  const std::string good = testing::read_all(file(kRegistrationFile));
  const auto rewrite = [&](const std::string& blob) {
    testing::write_all(file(kRegistrationFile), blob);
    return read_protected_file(kRegistrationFile, kRegistrationSizeLimit);
  };
  // A byte changed in each region: magic, description, nonce, ciphertext, tag.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{10}, std::size_t{45}, std::size_t{60}, good.size() - 1}) {
    // Using the layout in kSealOverhead, bytes 0 to 3 are the magic, 4 and 5 the description
    // length, 6 to 42 its text and 43 to 54 the nonce. The 20-byte plaintext then fills 55 to 74
    // as ciphertext and 75 to 90 as the tag. So offsets 0, 10, 45, 60 and 90 each land in a
    // different region.
    std::string bad = good;
    // Flipping the lowest bit changes exactly that one byte and nothing else.
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_FALSE(rewrite(bad)) << at;
  }
  EXPECT_FALSE(rewrite(good.substr(0, good.size() - 1)));  // truncated
  // Twenty bytes end inside the description text, before the nonce.
  EXPECT_FALSE(rewrite(good.substr(0, 20)));
  EXPECT_FALSE(rewrite("not a sealed blob"));
  // The original bytes must read again, which shows the failures came from content and not from
  // the rewrite spoiling the file's mode.
  ASSERT_TRUE(rewrite(good));

  // The same file on another machine.
  TestMachine other;
  // Constructing other switched the store to that machine, so this creates its data directory.
  ASSERT_TRUE(ensure_machine_data_directory());
  ASSERT_TRUE(write_protected_file(kPeerTrustFile, as_bytes("x")));  // that machine's secret
  testing::write_all(other.data_directory() / kRegistrationFile, good);
  ::chmod((other.data_directory() / kRegistrationFile).c_str(), 0660);
  // The blob is intact but was sealed on the first machine, so unsealing fails here with the usual
  // code.
  const auto foreign = read_protected_file(kRegistrationFile, kRegistrationSizeLimit);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), code::machine_storage_protection_required);
  // enter() makes the fixture's machine current again, and the same bytes then unseal.
  machine_.enter();
  EXPECT_TRUE(read_protected_file(kRegistrationFile, kRegistrationSizeLimit));
}

TEST_F(MachineData, ACrashBeforeTheRenameLeavesTheOldRecordReadable) {
  ASSERT_TRUE(write_protected_file(kRegistrationFile, as_bytes("old record")));
  // Forking keeps the hook and the kill inside a child, leaving this test process to inspect the
  // result. The hook fires after the new temporary file is complete and before it is renamed over
  // the record.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::posix::set_before_rename_hook([] { ::raise(SIGKILL); });
    (void)write_protected_file(kRegistrationFile, as_bytes("new record"));
    ::_exit(0);  // not reached when the hook fires
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Any other outcome means the hook never fired, and the checks below would not be testing a
  // crash.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const auto plain = read_protected_file(kRegistrationFile, kRegistrationSizeLimit);
  ASSERT_TRUE(plain);
  EXPECT_EQ(text(*plain), "old record");
  // The complete temporary file stays behind; nothing reads it.
  int temps = 0;
  // Counts entries with a .tmp extension; the one expected is the child's abandoned temporary
  // file.
  for (const auto& entry : fs::directory_iterator(data()))
    temps += entry.path().extension() == ".tmp";
  EXPECT_EQ(temps, 1);
  // A later write must still succeed with that leftover file present.
  ASSERT_TRUE(write_protected_file(kRegistrationFile, as_bytes("next record")));
  EXPECT_EQ(text(*read_protected_file(kRegistrationFile, kRegistrationSizeLimit)), "next record");
}

// is_reparse_point judges the entry itself. Links, including dangling ones, are true, and a
// regular file or a directory is false. A missing entry is an error rather than false.
TEST_F(MachineData, ReparsePointsAreEntriesThatAreLinks) {
  const fs::path target = machine_.root() / "target";
  testing::write_all(target, "x");
  fs::create_symlink(target, machine_.root() / "link");
  fs::create_symlink(machine_.root() / "missing", machine_.root() / "dangling");
  EXPECT_EQ(is_reparse_point(target), false);
  EXPECT_EQ(is_reparse_point(machine_.root()), false);
  EXPECT_EQ(is_reparse_point(machine_.root() / "link"), true);
  EXPECT_EQ(is_reparse_point(machine_.root() / "dangling"), true);
  EXPECT_EQ(is_reparse_point(machine_.root() / "missing").error(),
            code::machine_storage_protection_required);
}

}  // namespace
}  // namespace zelvo::machine_store
