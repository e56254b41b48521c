/*
 * Passes temporary downloads straight to the shared provider, which must not be null, and keeps
 * its own copy of the storage settings, from which the bucket name is answered.
 */
#include "storage/service.h"

#include <utility>

namespace tarven::storage {

Service::Service(std::shared_ptr<const Provider> provider, config::StorageConfig config)
    : provider_(std::move(provider)), config_(std::move(config)) {}

Result<TempFile> Service::DownloadToTemp(const Context& ctx, std::string_view key) const {
  return provider_->DownloadToTemp(ctx, key);
}

std::shared_ptr<Service> NewService(std::shared_ptr<const Provider> provider,
                                    const config::StorageConfig& config) {
  return std::make_shared<Service>(std::move(provider), config);
}

}  // namespace tarven::storage
