// A small JSON writer for the list columns: compact output, keys in the order written, and
// strings escaped so that the text is safe to embed in HTML as well (<, >, & and the line and
// paragraph separators as \u escapes; invalid UTF-8 as \ufffd).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarven::model {

void AppendJsonString(std::string& out, std::string_view text);

}  // namespace tarven::model
