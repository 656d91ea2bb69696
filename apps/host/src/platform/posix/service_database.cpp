/*
 * Keeps one JSON file per service in the services folder, named by the service's lowercased name,
 * and converts between those files and ServiceRecord. Reads need no lock: they accept only a
 * root-owned regular file of at most 256 KiB, opened without following links, and parse it
 * strictly with every field required. Writers first call lock() and pass the resulting Lock to
 * write or remove, which refuse when it is not held. A write goes to a hidden temporary file, is
 * synced, renamed over the record and followed by a sync of the folder. service_manager_running
 * probes the manager's lock file with a shared, non-blocking flock.
 */
#include "platform/posix/service_database.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/machine.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/json.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::platform::posix {

namespace {

constexpr std::string_view kLockFile = ".lock";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::size_t kMaxRecordBytes = 256 * 1024;
// lock() retries a non-blocking flock every kLockPoll until this much real time has passed, so it
// checks up to about 10,000 times.
constexpr Duration kLockWait = seconds(10);
constexpr Duration kLockPoll = milliseconds(1);
// Reason given to every Fields reader and fail() call in this file.
constexpr std::string_view kInvalid = "invalid";

// Folds only ASCII A–Z; other bytes, UTF-8 included, pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "Spooler" and "SPOOLER" both map to "spooler.json", so names differing only in ASCII case share
// one record.
std::string record_file(std::string_view name) {
  return lower(name) + std::string(kRecordSuffix);
}

// On failure errno tells why: openat's own errno (ENOENT for a missing file, ELOOP for a symlink),
// EINVAL for a wrong type, owner or size, and EIO for a failed or short read.
std::optional<std::string> read_file_at(int dir, const std::string& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO placed here; fstat then rejects it as not a
  // regular file.
  UniqueFd fd(::openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxRecordBytes) {
    errno = EINVAL;
    return std::nullopt;
  }
  // The buffer is sized from fstat. A file that shrinks afterwards hits n == 0 and fails with EIO,
  // and a file that grows is read only up to the size fstat reported.
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errno = EIO;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  return text;
}

// Values the JSON holds as 64-bit are narrowed only when they fit, so 4294967295 passes and
// 4294967296 fails.
Result<std::uint32_t> u32(const json::Fields& f, std::string_view key) {
  auto v = f.uint64(key);
  if (!v) return std::unexpected(v.error());
  if (*v > 0xFFFFFFFFu) return f.failure();
  return static_cast<std::uint32_t>(*v);
}

// All eight members are required; one missing or out-of-range field fails the whole status.
Result<ServiceStatus> read_status(const json::Value& value) {
  auto f = json::Fields::of(value, kInvalid);
  if (!f) return std::unexpected(f.error());
  ServiceStatus s;
  // Each key is paired with a pointer to the member it fills.
  for (auto [key, slot] : {std::pair{"serviceType", &s.service_type},
                           {"currentState", &s.current_state},
                           {"controlsAccepted", &s.controls_accepted},
                           {"win32ExitCode", &s.win32_exit_code},
                           {"serviceSpecificExitCode", &s.service_specific_exit_code},
                           {"checkPoint", &s.check_point},
                           {"waitHint", &s.wait_hint},
                           {"processId", &s.process_id}}) {
    auto v = u32(*f, key);
    if (!v) return std::unexpected(v.error());
    *slot = *v;
  }
  return s;
}

// Every field is required, and the stored name must also pass valid_service_name. Any gap gives
// kInvalid, so read() reports such a record as ERROR_INVALID_DATA rather than as a missing
// service.
Result<ServiceRecord> parse_record(std::string_view text) {
  const auto value = json::parse_strict(text);
  if (!value) return fail(kInvalid);
  auto f = json::Fields::of(*value, kInvalid);
  if (!f) return std::unexpected(f.error());
  ServiceRecord r;
  auto name = f->string("name");
  auto display = f->string("displayName");
  auto binary = f->string("binaryPath");
  auto account = f->string("account");
  auto type = u32(*f, "serviceType");
  auto start = u32(*f, "startType");
  auto error_control = u32(*f, "errorControl");
  auto pending = f->boolean("deletePending");
  auto actions = f->object("failureActions");
  auto status = f->find("status");
  if (!name || !display || !binary || !account || !type || !start || !error_control || !pending ||
      !actions || status == nullptr || !valid_service_name(*name))
    return fail(kInvalid);
  r.name = *name;
  r.display_name = *display;
  r.binary_path = *binary;
  r.account = *account;
  r.service_type = *type;
  r.start_type = *start;
  r.error_control = *error_control;
  r.delete_pending = *pending;
  const json::Fields af(**actions, kInvalid);
  auto reset = u32(af, "resetPeriod");
  auto list = af.array("actions");
  if (!reset || !list) return fail(kInvalid);
  r.failure_actions.reset_period_s = *reset;
  // An empty "actions" array is valid and yields no failure actions; each item needs both "type"
  // and "delay".
  for (const auto& item : **list) {
    auto of = json::Fields::of(item, kInvalid);
    if (!of) return std::unexpected(of.error());
    auto action_type = u32(*of, "type");
    auto delay = u32(*of, "delay");
    if (!action_type || !delay) return fail(kInvalid);
    r.failure_actions.actions.push_back({*action_type, *delay});
  }
  auto s = read_status(*status);
  if (!s) return std::unexpected(s.error());
  r.status = *s;
  return r;
}

}  // namespace

// Keys match the ones read_status reads back, so a status written here parses again unchanged.
void write_service_status(json::Writer& w, const ServiceStatus& s) {
  w.begin_object()
      .key("serviceType")
      .uint64(s.service_type)
      .key("currentState")
      .uint64(s.current_state)
      .key("controlsAccepted")
      .uint64(s.controls_accepted)
      .key("win32ExitCode")
      .uint64(s.win32_exit_code)
      .key("serviceSpecificExitCode")
      .uint64(s.service_specific_exit_code)
      .key("checkPoint")
      .uint64(s.check_point)
      .key("waitHint")
      .uint64(s.wait_hint)
      .key("processId")
      .uint64(s.process_id)
      .end_object();
}

// Emits every field that parse_record requires, so its output parses back into an equal record.
std::string record_to_json(const ServiceRecord& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .key("name")
      .string(r.name)
      .key("displayName")
      .string(r.display_name)
      .key("binaryPath")
      .string(r.binary_path)
      .key("serviceType")
      .uint64(r.service_type)
      .key("startType")
      .uint64(r.start_type)
      .key("errorControl")
      .uint64(r.error_control)
      .key("account")
      .string(r.account)
      .key("failureActions")
      .begin_object()
      .key("resetPeriod")
      .uint64(r.failure_actions.reset_period_s)
      .key("actions")
      .begin_array();
  for (const auto& a : r.failure_actions.actions)
    w.begin_object().key("type").uint64(a.type).key("delay").uint64(a.delay_ms).end_object();
  w.end_array().end_object().key("deletePending").boolean(r.delete_pending).key("status");
  write_service_status(w, r.status);
  w.end_object();
  return out;
}

// Discards the failure reason and reports only whether the text parsed.
std::optional<ServiceRecord> record_from_json(std::string_view text) {
  auto r = parse_record(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<ServiceDatabase> ServiceDatabase::open() {
  UniqueFd dir = open_system_directory(kServicesDirectory, 0755);
  if (!dir.valid()) return std::nullopt;
  return ServiceDatabase(std::move(dir));
}

ServiceDatabase::Lock ServiceDatabase::lock() const {
  Lock lock;
  // The lock file is created on first use with mode 0600. The flock lasts as long as this
  // descriptor, so it is released when the Lock is destroyed.
  UniqueFd fd(::openat(dir_.get(), std::string(kLockFile).c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return lock;
  // Writers hold the lock for one read and one replace; a lock not had in 10 s is a failure.
  Clock& clock = real_clock();
  const Instant deadline = clock.now() + kLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // The Lock comes back unheld on an open failure, on any flock error other than EWOULDBLOCK or
    // EINTR, or once the deadline has passed.
    if ((errno != EWOULDBLOCK && errno != EINTR) || clock.now() >= deadline) return lock;
    clock.sleep_for(kLockPoll);
  }
  lock.fd_ = std::move(fd);
  return lock;
}

ServiceResult<std::optional<ServiceRecord>> ServiceDatabase::read(std::string_view name) const {
  // An invalid name is reported as "no such service", not as an error.
  if (!valid_service_name(name)) return std::optional<ServiceRecord>();
  const auto text = read_file_at(dir_.get(), record_file(name));
  if (!text) {
    // Only a missing file means "no such service". A symlink, a file owned by someone other than
    // root, an oversized file or unreadable text all give ERROR_INVALID_DATA.
    if (errno == ENOENT) return std::optional<ServiceRecord>();
    return std::unexpected(kErrorInvalidData);
  }
  auto record = parse_record(*text);
  if (!record) return std::unexpected(kErrorInvalidData);
  return std::optional<ServiceRecord>(std::move(*record));
}

std::vector<ServiceRecord> ServiceDatabase::read_all() const {
  std::vector<ServiceRecord> out;
  // A separate descriptor is needed because closedir closes the one fdopendir took, and dir_ must
  // stay open.
  const int copy = ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return out;
  }
  while (const dirent* entry = ::readdir(d)) {
    const std::string file = entry->d_name;
    // Skips the hidden lock and temporary files; "manager" and "manager.lock" are skipped because
    // they lack the ".json" suffix.
    if (file.front() == '.' || !file.ends_with(kRecordSuffix)) continue;
    const auto text = read_file_at(dir_.get(), file);
    if (!text) continue;
    auto record = parse_record(*text);
    // A file holding a name that maps to a different file, e.g. "a.json" containing "B", is
    // dropped.
    if (record && record_file(record->name) == file) out.push_back(std::move(*record));
  }
  ::closedir(d);
  // Ordered by the bytes of each lowercased name.
  std::sort(out.begin(), out.end(), [](const ServiceRecord& a, const ServiceRecord& b) {
    return lower(a.name) < lower(b.name);
  });
  return out;
}

bool ServiceDatabase::write(const Lock& lock, const ServiceRecord& record) const {
  if (!lock.held() || !valid_service_name(record.name)) return false;
  const std::string text = record_to_json(record);
  // The leading '.' hides the temporary file from read_all, and a random v4 UUID together with
  // O_EXCL keeps concurrent temporary names distinct.
  const std::string temp = "." + Uuid::generate_v4().to_string() + ".tmp";
  bool ok;
  {
    UniqueFd fd(::openat(dir_.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    // Sets 0644 explicitly because the mode given to openat is reduced by the umask.
    ok = ::fchmod(fd.get(), 0644) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ok = false;
      else
        done += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename so the renamed record is complete on disk; an error
    // from close also counts as failure.
    ok = ok && ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
  }
  // The rename swaps the whole file in at once, so unlocked readers see either the old record or
  // the new one, never a partial one.
  if (ok)
    ok = ::renameat(dir_.get(), temp.c_str(), dir_.get(), record_file(record.name).c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir_.get(), temp.c_str(), 0);
    return false;
  }
  // This makes the rename durable; if the sync fails, false is returned, but the new record is
  // already in place.
  return ::fsync(dir_.get()) == 0;
}

bool ServiceDatabase::remove(const Lock& lock, std::string_view name) const {
  if (!lock.held() || !valid_service_name(name)) return false;
  // A record that is already gone counts as removed.
  if (::unlinkat(dir_.get(), record_file(name).c_str(), 0) != 0 && errno != ENOENT) return false;
  return ::fsync(dir_.get()) == 0;
}

bool service_manager_running(const ServiceDatabase& database) {
  UniqueFd fd(::openat(database.directory(), std::string(kManagerLock).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // With no lock file, no manager has run here.
  if (!fd.valid()) return false;
  // The manager holds it exclusively for its whole life; getting a shared lock means nobody does.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
  // Any other flock error also reads as "not running".
  return errno == EWOULDBLOCK;
}

}  // namespace zelvo::platform::posix
