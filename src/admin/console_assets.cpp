/*
 * Hands the embedded console page, style sheet and script to the HTTP layer. ConsoleAssets builds
 * one table of views over arrays in the program image, and ServeAsset copies an entry into a 200
 * response that carries the page's security policy.
 */
#include "admin/console_assets.h"

#include <cstddef>

namespace tarven::admin {
namespace detail {
// Defined in the sources generated from console/ (see CMakeLists.txt).
extern const unsigned char kConsoleHtml[];
extern const std::size_t kConsoleHtmlSize;
extern const unsigned char kConsoleCss[];
extern const std::size_t kConsoleCssSize;
extern const unsigned char kConsoleJs[];
extern const std::size_t kConsoleJsSize;
}  // namespace detail

namespace {

std::string_view View(const unsigned char* bytes, std::size_t size) {
  // The length comes from a separate symbol because an array declared without a bound has no
  // sizeof here.
  return {reinterpret_cast<const char*>(bytes), size};
}

constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

const std::vector<ConsoleAsset>& ConsoleAssets() {
  // Built on the first call and kept until exit, so references to its elements stay valid; the
  // routes in endpoint.cpp hold such references.
  static const std::vector<ConsoleAsset> assets = {
      {"/", "text/html; charset=utf-8", View(detail::kConsoleHtml, detail::kConsoleHtmlSize)},
      {"/console.css", "text/css; charset=utf-8",
       View(detail::kConsoleCss, detail::kConsoleCssSize)},
      {"/console.js", "text/javascript; charset=utf-8",
       View(detail::kConsoleJs, detail::kConsoleJsSize)},
  };
  return assets;
}

HttpResponse ServeAsset(const ConsoleAsset& asset) {
  return HttpResponse{200,
                      std::string(asset.content_type),
                      std::string(asset.body),
                      {{"Content-Security-Policy", kPolicy}}};
}

}  // namespace tarven::admin
