#include "config/embedded.h"

#include <cstddef>

namespace tarven::config {

namespace detail {
// Defined in the source generated from defaults/config.yaml (see embed_file.cmake).
extern const unsigned char kDefaultConfigYaml[];
extern const std::size_t kDefaultConfigYamlSize;
}  // namespace detail

Result<std::string_view> getEmbeddedConfig() {
  return std::string_view(reinterpret_cast<const char*>(detail::kDefaultConfigYaml),
                          detail::kDefaultConfigYamlSize);
}

}  // namespace tarven::config
