// The local S3 server as the worker's object storage in end-to-end tests: the environment that
// points the worker at it, and uploading a file the way the API service would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>

#include "common/context.h"
#include "config/config.h"
#include "storage/s3_provider.h"
#include "testing/servers.h"

namespace tarven::testing {

inline std::map<std::string, std::string> StorageEnv() {
  S3Server s3;
  return {{"TARVEN_STORAGE_S3_ENDPOINT", s3.endpoint},
          {"TARVEN_STORAGE_S3_REGION", s3.region},
          {"TARVEN_STORAGE_S3_BUCKET", s3.bucket},
          {"TARVEN_STORAGE_S3_ACCESS_KEY_ID", s3.access_key},
          {"TARVEN_STORAGE_S3_SECRET_ACCESS_KEY", s3.secret_key}};
}

// Stores `body` under `key` in the test bucket; fails the test when it cannot.
inline void Upload(const Context& ctx, const std::string& key, const std::string& body) {
  S3Server s3;
  config::StorageConfig cfg;
  cfg.provider = "s3";
  cfg.s3.endpoint = s3.endpoint;
  cfg.s3.region = s3.region;
  cfg.s3.bucket = s3.bucket;
  cfg.s3.access_key_id = s3.access_key;
  cfg.s3.secret_access_key = s3.secret_key;
  cfg.s3.path_style = true;
  auto provider = storage::NewS3Provider(cfg);
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  size_t offset = 0;
  storage::ByteSource source = [&](std::span<char> buffer) -> Result<size_t> {
    size_t n = std::min(buffer.size(), body.size() - offset);
    std::copy_n(body.data() + offset, n, buffer.data());
    offset += n;
    return n;
  };
  Status up = (*provider)->Upload(ctx, key, source, "text/csv");
  ASSERT_TRUE(up.ok()) << up.error().message();
}

}  // namespace tarven::testing
