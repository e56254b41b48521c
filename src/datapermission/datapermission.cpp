#include "datapermission/datapermission.h"

namespace tarven::datapermission {
namespace {

// Context keys compare by address, so no code outside this file can name or forge this one.
const ContextKey<bool> kSkipDataPermissionKey{"skip_data_permission"};

}  // namespace

Context SkipDataPermission(const Context& ctx) {
  return ctx.WithValue(kSkipDataPermissionKey, true);
}

bool IsDataPermissionSkipped(const Context& ctx) {
  const bool* skip = ctx.Value(kSkipDataPermissionKey);
  return skip != nullptr && *skip;
}

}  // namespace tarven::datapermission
