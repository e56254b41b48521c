/*
 * Builds the storage service in two steps, the provider first and then the service that takes it
 * over, and answers a missing setting or a failed provider with a log line and null, so callers
 * must check the pointer.
 */
#include "storage/init_storage.h"

#include "storage/s3_provider.h"

namespace tarven::storage {

std::shared_ptr<Service> initStorage(const config::StorageConfig& config, logger::Logger log) {
  if (config.provider.empty() || config.s3.endpoint.empty()) {
    log.Info("对象存储未配置，跳过初始化");
    return nullptr;
  }
  auto provider = NewS3Provider(config);
  if (!provider) {
    log.Warn("初始化对象存储失败，功能将不可用", {logger::Err(provider.error())});
    return nullptr;
  }
  log.Info("对象存储已初始化", {logger::String("provider", config.provider),
                                logger::String("bucket", config.s3.bucket)});
  return NewService(std::move(*provider), config);
}

}  // namespace tarven::storage
