/*
 * Works on the characters of a path alone, cutting at slashes. FileExtension and JoinPath build on
 * FileName, while ParentPath and NormalPath first hand back an empty or all-slash path unchanged
 * and then scan for themselves. FileName and FileExtension return views into the caller's text,
 * which must outlive them; the other functions return new strings.
 */
#include "base/path_text.hpp"

#include <vector>

namespace base {

namespace {

bool is_root_or_empty(std::string_view path) { return path.find_first_not_of('/') == std::string_view::npos; }

}  // namespace

std::string ParentPath(std::string_view path) {
  if (is_root_or_empty(path)) return std::string(path);
  if (path.back() == '/') {
    // The last part is the empty name after the slash; its parent is the
    // directory named before it.
    return std::string(path.substr(0, path.find_last_not_of('/') + 1));
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // Steps back over the whole slash run: in "a//b" the last slash is at 2 and the last other
  // character before it at 0, which leaves "a".
  const std::size_t end = path.find_last_not_of('/', slash);
  if (end == std::string_view::npos) return "/";  // "/a", "//a": the root, one slash
  return std::string(path.substr(0, end + 1));
}

std::string_view FileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view FileExtension(std::string_view path) {
  const std::string_view name = FileName(path);
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(dir);
  // An empty last part means `dir` is empty or already ends in a slash. Adding one to an empty
  // `dir` would turn a relative name into an absolute one.
  if (!FileName(dir).empty()) out += '/';
  out += name;
  return out;
}

std::string NormalPath(std::string_view path) {
  if (is_root_or_empty(path)) return std::string(path);
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> names;
  bool trailing = false;  // the names kept so far are followed by a slash
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t start = path.find_first_not_of('/', i);
    if (start == std::string_view::npos) {
      trailing = true;
      break;
    }
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    i = end;
    if (name == ".") {
      trailing = true;
    } else if (name == "..") {
      // A kept ".." cannot be cancelled by the next one, so "../../a" keeps both.
      if (!names.empty() && names.back() != "..") {
        names.pop_back();
        trailing = true;
      } else if (!absolute) {
        names.push_back(name);
        trailing = false;
      }
    } else {
      names.push_back(name);
      trailing = false;
    }
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (n > 0) out += '/';
    out += names[n];
  }
  // For "a/.." no name is left, so no slash is added and the result becomes "." rather than "/".
  if (trailing && !names.empty() && names.back() != "..") out += '/';
  if (out.empty()) return ".";
  return out;
}

}  // namespace base
