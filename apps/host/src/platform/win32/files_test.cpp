/*
 * Runs the file, directory and security calls against real folders and checks the results and
 * error kinds they report. The long-path test builds one deep non-ASCII tree and takes a file
 * through create, append, attribute queries, replace and delete. Other tests cover canonical
 * paths, the errors each call maps, refused opens of a pipe or a symbolic link, and whether any
 * handle stays open afterwards. Tests skip themselves where the system cannot build the needed
 * setup, such as symbolic links without privilege or long final paths under Wine.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/file_security.hpp"
#include "platform/paths.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/test_folder.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;
using win32::testing::TestFolder;

std::string read_all(const fs::path& path) {
  auto file = open_file_for_read(path);
  if (!file) return "<unreadable>";
  std::string out;
  // Seven bytes is smaller than the test texts, so "first second" (12 bytes) takes a read of 7,
  // then 5, then a 0 that ends the loop.
  std::uint8_t chunk[7];
  while (true) {
    const auto got = read_file(*file, chunk);
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(chunk), *got);
  }
  return out;
}

void write_all(const FileHandle& file, std::string_view text) {
  auto data = as_bytes(text);
  while (!data.empty()) {
    const auto n = write_file(file, data);
    // write_file may move less than asked, so the loop advances by what was written; a zero count
    // fails here instead of looping forever.
    ASSERT_TRUE(n && *n > 0);
    data = data.subspan(*n);
  }
}

// Whether nothing else holds the entry open: a share-nothing open succeeds only then, so a
// handle the layer leaked shows here.
bool nobody_holds(const fs::path& path) {
  // Share mode 0 makes the open fail while any other handle is open; backup semantics lets a
  // directory open, and the reparse flag opens a link itself instead of its target.
  const win32::UniqueFile file(
      ::CreateFileW(win32::long_path(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.valid();
}

// A folder path well past MAX_PATH whose components are not ASCII, one a surrogate pair.
fs::path long_non_ascii_folder(const fs::path& base) {
  fs::path path = base;
  const std::wstring parts[] = {L"žluťoučký kůň", L"日本語のフォルダ", L"emoji-\U0001F600",
                                L"Ελληνικά"};
  // Components are added until the path passes MAX_PATH + 40 = 300 UTF-16 units; the emoji counts
  // as two units, so its surrogate pair is encoded too.
  for (int i = 0; path.native().size() <= MAX_PATH + 40; ++i)
    path /= parts[i % 4] + L"-" + std::to_wstring(i) + std::wstring(30, L'x');
  return path;
}

TEST(Win32Files, LongNonAsciiPathsWorkThroughEveryCall) {
  const TestFolder folder;
  const fs::path deep = long_non_ascii_folder(folder.path());
  ASSERT_GT(deep.native().size(), static_cast<std::size_t>(MAX_PATH));
  // Both an owner and a DACL are given, because create_directory refuses a descriptor that lacks
  // either one.
  const auto descriptor = parse_sddl("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(descriptor);
  // A directory name from MAX_PATH - 12 characters on is accepted only in the long form.
  const fs::path edge =
      folder.path() / std::wstring(MAX_PATH - 10 - folder.path().native().size() - 1, L'e');
  EXPECT_TRUE(create_directory(edge, *descriptor));
  EXPECT_NE(
      query_final_attributes(edge).value_or(FileAttributes{}).attributes & kFileAttributeDirectory,
      0u);
  fs::path made = folder.path();
  // create_directory makes one level per call, so every component under the test folder is created
  // in turn.
  for (const auto& part : fs::relative(deep, folder.path())) {
    made /= part;
    ASSERT_TRUE(create_directory(made, *descriptor)) << win32::to_utf8(made.native()).value_or("");
  }
  // CreateDirectoryW fails on an existing directory, and create_directory reports that as false.
  EXPECT_FALSE(create_directory(made, *descriptor)) << "an existing directory is a failure";
  EXPECT_TRUE(get_file_security(deep));

  const fs::path file = deep / L"zápis-記録.tmp";
  const fs::path target = deep / L"registrace-登録.dpapi";
  {
    auto created = create_new_file(file);
    ASSERT_TRUE(created);
    write_all(*created, "first ");
    EXPECT_TRUE(flush_file_buffers(*created));
  }
  EXPECT_EQ(create_new_file(file).error(), FileError::already_exists);
  {
    auto appended = open_file_for_append(file);
    ASSERT_TRUE(appended);
    write_all(*appended, "second");
  }
  const auto entry = query_entry_attributes(file);
  ASSERT_TRUE(entry);
  // The size is 12: the six bytes of "first " written by the creating handle plus the six of
  // "second" appended through a second handle.
  EXPECT_EQ(entry->size, 12u);
  EXPECT_EQ(entry->attributes & (kFileAttributeDirectory | kFileAttributeReparsePoint), 0u);
  // The deep folder is opened through backup semantics, and its directory bit proves the open
  // reached it.
  const auto final_attributes = query_final_attributes(deep);
  ASSERT_TRUE(final_attributes);
  EXPECT_NE(final_attributes->attributes & kFileAttributeDirectory, 0u);

  ASSERT_TRUE(move_file_replace(file, target));
  EXPECT_EQ(read_all(target), "first second");
  // After the move the source name is gone, so its query maps to not_found.
  EXPECT_EQ(query_entry_attributes(file).error(), FileError::not_found);
  EXPECT_TRUE(probe_open(target));
  // Checked after read_all and probe_open have run, so a handle either of them kept would make
  // this fail.
  EXPECT_TRUE(nobody_holds(target));

  // A second replace over an existing target.
  {
    auto created = create_new_file(file);
    ASSERT_TRUE(created);
    write_all(*created, "new");
  }
  // The target already exists here; the replace must swap in the new file, so only "new" reads
  // back, not the earlier text.
  ASSERT_TRUE(move_file_replace(file, target));
  EXPECT_EQ(read_all(target), "new");
  ASSERT_TRUE(delete_file(target));
  EXPECT_EQ(probe_open(target).error(), FileError::not_found);
}

// Wine's GetFinalPathNameByHandleW fails with ERROR_MORE_DATA for names past MAX_PATH, whatever
// the buffer.
TEST(Win32Files, CanonicalLongPath_NeedsFinalPathOfLongNames_NotInWine) {
  if (win32::testing::running_under_wine())
    GTEST_SKIP() << "Wine cannot give the final path of a name longer than MAX_PATH";
  const TestFolder folder;
  const fs::path deep = long_non_ascii_folder(folder.path());
  // The long form is passed so that the standard library can create directories past MAX_PATH.
  ASSERT_TRUE(fs::create_directories(win32::long_path(deep)));
  const auto canonical = canonicalize(deep);
  ASSERT_TRUE(canonical);
  EXPECT_TRUE(same_path(*canonical,
                        canonicalize(folder.path()).value() / fs::relative(deep, folder.path())));
}

TEST(Win32Files, CanonicalPathOfNonAsciiNames) {
  const TestFolder folder;
  const fs::path path = folder.path() / L"Zelvo Ω" / L"ZelvoServis.exe";
  ASSERT_TRUE(fs::create_directories(path.parent_path()));
  ASSERT_TRUE(create_new_file(path));
  // The "." component must be resolved away; the result is compared with the canonical folder plus
  // the plain names.
  const auto canonical = canonicalize(folder.path() / L"Zelvo Ω" / L"." / L"ZelvoServis.exe");
  ASSERT_TRUE(canonical);
  EXPECT_TRUE(
      same_path(*canonical, canonicalize(folder.path()).value() / L"Zelvo Ω" / L"ZelvoServis.exe"));
  // The canonical form of a short path comes back without the long-path prefix.
  EXPECT_FALSE(canonical->native().starts_with(LR"(\\?\)"));
  EXPECT_FALSE(canonicalize(folder.path() / L"missing"));
}

TEST(Win32Files, ReportsTheErrorsTheUnitsTellApart) {
  const TestFolder folder;
  const fs::path missing = folder.path() / "missing";
  EXPECT_EQ(query_entry_attributes(missing).error(), FileError::not_found);
  // A parent that does not exist gives a path-not-found error, and that maps to not_found as well.
  EXPECT_EQ(query_final_attributes(missing / "below").error(), FileError::not_found);
  EXPECT_EQ(open_file_for_read(missing).error(), FileError::not_found);
  EXPECT_EQ(create_new_file(missing / "below").error(), FileError::not_found);
  EXPECT_EQ(delete_file(missing).error(), FileError::not_found);
  EXPECT_EQ(probe_open(missing).error(), FileError::not_found);
  // The empty path is refused by the early check before any system call.
  EXPECT_EQ(query_entry_attributes("").error(), FileError::not_found);

  // A directory is not opened for data and not deleted as a file.
  EXPECT_EQ(open_file_for_read(folder.path()).error(), FileError::access_denied);
  EXPECT_EQ(delete_file(folder.path()).error(), FileError::access_denied);
  // The directory is refused either at the open or at the directory check, and in both cases it
  // stays in place.
  EXPECT_EQ(delete_file_clearing_read_only(folder.path()).error(), FileError::access_denied);
  EXPECT_TRUE(fs::is_directory(folder.path()));

  // A read-only file resists a plain delete and goes with the clearing one.
  const fs::path read_only = folder.path() / "read-only";
  ASSERT_TRUE(create_new_file(read_only));
  ASSERT_TRUE(::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_NE(query_entry_attributes(read_only)->attributes & kFileAttributeReadOnly, 0u);
  EXPECT_EQ(delete_file(read_only).error(), FileError::access_denied);
  ASSERT_TRUE(delete_file_clearing_read_only(read_only));
  EXPECT_EQ(query_entry_attributes(read_only).error(), FileError::not_found);
}

// A pipe planted where a file is expected opens, is refused as no disk file, and is closed again:
// the server end sees its client gone.
TEST(Win32Files, RefusedOpensCloseWhatTheyOpened) {
  // The process id and tick count keep the pipe name distinct across runs and across parallel test
  // processes.
  const std::wstring name = LR"(\\.\pipe\zelvo-w32-files-)" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64());
  auto server = [&] {
    return win32::UniqueFile(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                                PIPE_TYPE_BYTE | PIPE_WAIT,
                                                PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr));
  };
  for (int open_kind = 0; open_kind < 2; ++open_kind) {
    // A new server end for each round, because the previous client open disconnected and used up
    // the old one.
    const auto pipe = server();
    ASSERT_TRUE(pipe.valid());
    const auto opened = open_kind == 0 ? open_file_for_read(name) : open_file_for_append(name);
    ASSERT_FALSE(opened) << open_kind;
    EXPECT_NE(opened.error(), FileError::not_found) << "the pipe was there to be opened";
    DWORD available = 0;
    // The peek fails with a broken pipe only if the refused open closed its client handle before
    // returning.
    EXPECT_FALSE(::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE)) << open_kind;
  }
}

// Wine's CreateSymbolicLinkW reports success and creates nothing.
TEST(Win32Files, ReparsePoints_NeedSymbolicLinks_NotInWine) {
  const TestFolder folder;
  const fs::path target = folder.path() / "target";
  const fs::path link = folder.path() / "link";
  {
    auto created = create_new_file(target);
    ASSERT_TRUE(created);
    write_all(*created, "secret");
  }
  // Unprivileged creation needs the system to allow it, so a failure here skips the test instead
  // of failing it.
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "symbolic links cannot be created here (error " << ::GetLastError() << ")";
  const auto entry = query_entry_attributes(link);
  if (!entry && win32::testing::running_under_wine())
    GTEST_SKIP() << "Wine creates no symbolic link";
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->attributes & kFileAttributeReparsePoint, 0u);
  // query_final_attributes follows the link to the target, which is a plain file, so the reparse
  // bit is clear.
  EXPECT_EQ(query_final_attributes(link)->attributes & kFileAttributeReparsePoint, 0u);
  EXPECT_EQ(open_file_for_read(link).error(), FileError::other);
  EXPECT_EQ(open_file_for_append(link).error(), FileError::other);
  // CREATE_NEW treats the link as an existing entry and does not create its target.
  EXPECT_EQ(create_new_file(link).error(), FileError::already_exists);
  EXPECT_EQ(read_all(target), "secret");
  // The refused opens closed what they had opened.
  EXPECT_TRUE(nobody_holds(link));
  EXPECT_TRUE(nobody_holds(target));

  // Replacing and deleting act on the link itself.
  ASSERT_TRUE(delete_file(link));
  // Deleting the link removes only the link; the target keeps its contents.
  EXPECT_EQ(read_all(target), "secret");
}

}  // namespace
}  // namespace zelvo::platform
