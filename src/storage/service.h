// The storage facade that the entry builds and the import handlers use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "storage/provider.h"

namespace tarven::storage {

// Immutable; safe for concurrent use.
class Service {
 public:
  Service(std::shared_ptr<const Provider> provider, config::StorageConfig config);

  // The provider's DownloadToTemp, unchanged: on success the caller owns the file and must run
  // its cleanup on every path.
  Result<TempFile> DownloadToTemp(const Context& ctx, std::string_view key) const;
  // The configured bucket.
  const std::string& Bucket() const { return config_.s3.bucket; }

 private:
  std::shared_ptr<const Provider> provider_;
  config::StorageConfig config_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<const Provider> provider,
                                    const config::StorageConfig& config);

}  // namespace tarven::storage
