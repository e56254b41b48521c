// Stack traces of the logging thread for entries at Error and above.
#pragma once

#include <string>

namespace tarven::logger {

// Appends the calling thread's stack, innermost frame first, leaving out this function's own
// frame and the `skip` frames above it. Each frame is the demangled function name, a line feed, a
// tab and the module with the offset of the return address; frames are separated by line feeds.
// Functions whose names the dynamic symbol table does not hold show as "??".
void AppendStackTrace(std::string& out, int skip);

}  // namespace tarven::logger
