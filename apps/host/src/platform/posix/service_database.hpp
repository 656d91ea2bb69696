// The simulated machine's service database: one JSON record per service in `system/services/`
// (see platform/service_manager.hpp for the whole layout). Writers take the database lock, read,
// change and replace a record by rename, then sync the folder; readers need no lock, since a
// record is always whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/unique_fd.hpp"
#include "platform/refusals.hpp"
#include "platform/service_manager.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::platform::posix {

inline constexpr std::string_view kServicesDirectory = "system/services";
inline constexpr std::string_view kManagerSocket = "manager";
inline constexpr std::string_view kManagerLock = "manager.lock";
// Names the manager hands a service process its two sockets under (descriptors 3 and 4).
inline constexpr std::string_view kServiceControllerVariable = "ZELVO_SERVICE_CONTROLLER";
inline constexpr int kServiceControlFd = 3;
inline constexpr int kServiceStatusFd = 4;

struct ServiceRecord {
  std::string name;  // as created
  std::string display_name;
  std::string binary_path;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::string account;
  FailureActions failure_actions;
  bool delete_pending = false;
  ServiceStatus status;
};

class ServiceDatabase {
 public:
  // Opens `system/services/` (made by root, 0755, when missing). nullopt when it cannot be opened
  // or is refused (see open_system_directory).
  static std::optional<ServiceDatabase> open();

  // The database lock: held from construction until destruction. Acquiring waits at most 10 s.
  class Lock {
   public:
    bool held() const noexcept { return fd_.valid(); }

   private:
    friend class ServiceDatabase;
    UniqueFd fd_;
  };
  Lock lock() const;

  // nullopt when there is no such service; ERROR_INVALID_DATA for a record that cannot be read.
  ServiceResult<std::optional<ServiceRecord>> read(std::string_view name) const;
  // Every readable record, in name order.
  std::vector<ServiceRecord> read_all() const;
  // Replaces (or adds) the record; the caller holds the lock.
  bool write(const Lock& lock, const ServiceRecord& record) const;
  bool remove(const Lock& lock, std::string_view name) const;

  int directory() const noexcept { return dir_.get(); }

 private:
  explicit ServiceDatabase(UniqueFd dir) : dir_(std::move(dir)) {}
  UniqueFd dir_;
};

// Whether a service control manager holds the manager lock of this machine.
bool service_manager_running(const ServiceDatabase& database);

std::string record_to_json(const ServiceRecord& record);
// A status as the records and the manager's answers write it (members in record order).
void write_service_status(json::Writer& w, const ServiceStatus& status);
std::optional<ServiceRecord> record_from_json(std::string_view text);

}  // namespace zelvo::platform::posix
