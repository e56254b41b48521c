/*
 * Rewrites path strings purely by splitting them at slashes. CleanPath keeps a stack of views into
 * its argument and joins them into a new string; DirectoryOf passes its prefix through it, while
 * LastElement only trims and slices, so "a/.." gives "..".
 */
#include "bootstrap/paths.h"

#include <vector>

namespace tarven::bootstrap {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // "a/../../b" drops "a", keeps the second ".." and gives "../b"; the rooted "/../b" gives
      // "/b".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    elements.push_back(element);
  }

  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elements[i]);
  }
  return out.empty() ? "." : out;
}

std::string DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the prefix so that "/app.log" passes "/" on; an empty prefix would clean to
  // ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace tarven::bootstrap
