// Installs the simulated machine's PowerShell into a test machine, and reads and steers its print
// spooler (system/printers/).
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "machine_store/test_machine.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::print_queue::testing {

namespace fs = std::filesystem;

inline void install_powershell(const fs::path& root, const fs::path& standin) {
  const fs::path dir = root / "Windows" / "System32" / "WindowsPowerShell" / "v1.0";
  fs::create_directories(dir);
  fs::copy_file(standin, dir / "powershell.exe", fs::copy_options::overwrite_existing);
}

inline fs::path spooler(const fs::path& root) {
  return root / "system" / "printers";
}

// One line of the stand-in's fault file (see powershell_standin.cpp), or none.
inline void set_spooler_fault(const fs::path& root, const std::string& line) {
  fs::create_directories(spooler(root));
  if (line.empty())
    fs::remove(spooler(root) / ".fault");
  else
    std::ofstream(spooler(root) / ".fault") << line << "\n";
}

// The stored queue, or nullopt when there is none.
inline std::optional<json::Object> stored_queue(const fs::path& root, const std::string& name) {
  const fs::path file = spooler(root) / (name + ".json");
  if (!fs::exists(file)) return std::nullopt;
  auto value = json::parse_strict(machine_store::testing::read_all(file));
  if (!value || !value->is_object()) return std::nullopt;
  return value->get_object();
}

}  // namespace zelvo::print_queue::testing
