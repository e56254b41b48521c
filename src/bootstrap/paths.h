// Lexical operations on slash-separated paths; the file system is never consulted.
#pragma once

#include <string>
#include <string_view>

namespace tarven::bootstrap {

// The shortest equivalent path: repeated slashes collapsed, "." elements dropped, ".." resolved
// against the preceding element (and dropped at the root), no trailing slash. An empty result is
// ".".
std::string CleanPath(std::string_view path);

// The path without its last element, cleaned: "/app/logs/app.log" gives "/app/logs", "app.log"
// gives ".", "/app.log" gives "/".
std::string DirectoryOf(std::string_view path);

// The last element, trailing slashes ignored: "/app/logs/" gives "logs", "/" gives "/", an empty
// path gives ".".
std::string LastElement(std::string_view path);

}  // namespace tarven::bootstrap
