// The storage stage of the worker's start-up.
#pragma once

#include <memory>

#include "config/config.h"
#include "logger/logger.h"
#include "storage/service.h"

namespace tarven::storage {

// Builds the storage service when storage.provider and storage.s3.endpoint are both set; logs
// and returns null when storage is not configured or cannot be built. Never fails start-up.
std::shared_ptr<Service> initStorage(const config::StorageConfig& config, logger::Logger log);

}  // namespace tarven::storage
