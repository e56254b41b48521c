// Double-quoted rendering of task type names for error texts.
#pragma once

#include <string>
#include <string_view>

namespace tarven::queue {

// `text` in double quotes with Go's quoting rules: \" and \\; \a \b \f \n \r \t \v; other ASCII
// controls and bytes that are not valid UTF-8 as \xhh; other characters that are not printable
// as \uhhhh or \Uhhhhhhhh (lower-case hex); printable UTF-8 characters as they are. Printability
// is decided by general category (controls, format characters, separators other than the ASCII
// space, private use and noncharacters are not printable); code points that Unicode has not yet
// assigned count as printable.
std::string Quote(std::string_view text);

}  // namespace tarven::queue
