// The viewer's static files, as the plain-HTTP viewer listener serves them: only regular files
// below one folder, whatever the request target says.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::devserver {

// What a GET or HEAD of `target` under "/viewer" resolves to.
struct ViewerFile {
  enum class Kind { file, redirect, not_found };
  Kind kind = Kind::not_found;
  std::string content_type;  // for a file
  std::string body;          // the file's bytes
  std::string location;      // for a redirect
};

class ViewerFiles {
 public:
  // `folder` must exist; it is resolved once (symbolic links followed) and every file served
  // must lie below the resolved folder.
  static std::optional<ViewerFiles> open(const std::filesystem::path& folder);

  // `target` is the request target as received ("/viewer/js/app.js?x=1").
  ViewerFile get(std::string_view target) const;

 private:
  explicit ViewerFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

// The content type of a file name by its extension; empty for a kind that is not served.
std::string_view viewer_content_type(std::string_view file_name);

}  // namespace zelvo::devserver
