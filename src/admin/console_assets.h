// The web console's files (console/index.html, console.css, console.js), compiled into the
// program at build time so the worker needs nothing on disk. The page loads nothing from other
// origins; its Content-Security-Policy allows only its own scripts, styles and API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "admin/http_server.h"

namespace tarven::admin {

struct ConsoleAsset {
  std::string path;  // "/", "/console.css", "/console.js"
  std::string_view content_type;
  std::string_view body;  // lives in the program image
};

const std::vector<ConsoleAsset>& ConsoleAssets();

// The asset as a response, with the page's security headers.
HttpResponse ServeAsset(const ConsoleAsset& asset);

}  // namespace tarven::admin
