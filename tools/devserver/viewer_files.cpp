#include "viewer_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace zelvo::devserver {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "/viewer";
constexpr std::size_t kMaxTarget = 1024;
constexpr std::size_t kMaxSegments = 16;
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a served file name may hold, after percent-decoding. Everything else (controls, NUL,
// backslash, colon, quotes, spaces) refuses the target, so no spelling can smuggle a separator or
// a drive name past the segment checks.
bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '@' || c == '+' || c == '~';
}

// The path below the prefix as decoded segments, or nullopt for a target that is refused.
std::optional<std::vector<std::string>> segments_of(std::string_view path) {
  std::vector<std::string> out;
  std::string current;
  bool trailing_slash = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/') {
      // An empty segment ("//") would let the host's path joining start again from the top.
      if (i + 1 < path.size() && current.empty()) return std::nullopt;
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      trailing_slash = i + 1 == path.size();
      continue;
    }
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      const int hi = hex_digit(path[i + 1]);
      const int lo = hex_digit(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
      if (c == '/') return std::nullopt;  // an encoded separator is never a separator
    }
    if (!allowed(c)) return std::nullopt;
    current.push_back(c);
  }
  if (!current.empty()) out.push_back(std::move(current));
  // Hidden files and every "." or ".." spelling are refused outright.
  for (const auto& s : out)
    if (s.front() == '.') return std::nullopt;
  if (out.size() > kMaxSegments) return std::nullopt;
  if (trailing_slash || out.empty()) out.emplace_back("index.html");
  return out;
}

bool below(const fs::path& folder, const fs::path& file) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f)
    if (f == file.end() || *d != *f) return false;
  return f != file.end();
}

}  // namespace

std::string_view viewer_content_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  }};
  for (const auto& [extension, type] : kTypes)
    if (name.size() > extension.size() && name.ends_with(extension)) return type;
  return {};
}

std::optional<ViewerFiles> ViewerFiles::open(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(resolved, ec)) return std::nullopt;
  return ViewerFiles(std::move(resolved));
}

ViewerFile ViewerFiles::get(std::string_view target) const {
  ViewerFile none;
  if (target.size() > kMaxTarget || !target.starts_with(kPrefix)) return none;
  std::string_view path = target.substr(0, target.find('?'));
  const std::string_view query = target.substr(path.size());
  path.remove_prefix(kPrefix.size());
  if (path.empty()) {
    ViewerFile redirect;
    redirect.kind = ViewerFile::Kind::redirect;
    redirect.location = std::string(kPrefix) + "/" + std::string(query);
    return redirect;
  }
  if (path.front() != '/') return none;  // "/viewerx"
  auto segments = segments_of(path.substr(1));
  if (!segments) return none;
  const std::string_view type = viewer_content_type(segments->back());
  if (type.empty()) return none;

  fs::path file = folder_;
  for (const auto& s : *segments) file /= s;
  // Symbolic links are followed, but what they end at must still be inside the folder.
  std::error_code ec;
  const fs::path resolved = fs::canonical(file, ec);
  if (ec || !below(folder_, resolved)) return none;
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return none;
  struct stat st {};
  ViewerFile out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= kMaxFileBytes) {
    out.body.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.body.size()) {
      const ssize_t n = ::read(fd, out.body.data() + got, out.body.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == out.body.size()) {
      out.kind = ViewerFile::Kind::file;
      out.content_type = std::string(type);
    }
  }
  ::close(fd);
  if (out.kind != ViewerFile::Kind::file) return none;
  return out;
}

}  // namespace zelvo::devserver
