// A small JSON writer for the list columns: compact output, keys in the order written, and
// strings escaped so that the text is safe to embed in HTML as well (<, >, & and the line and
// paragraph separators as \u escapes).
//
// What it writes is always accepted by a PostgreSQL jsonb column, whatever the bytes given:
// a byte that is not part of valid UTF-8 is written as \ufffd (U+FFFD, the replacement
// character), and so is a NUL byte, since jsonb refuses the escape \u0000. Other control
// characters are written as \u00XX escapes (\n, \r and \t as such).
#pragma once

#include <string>
#include <string_view>

namespace tarven::model {

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace tarven::model
