// The data-permission bypass flag. A context marked with SkipDataPermission asks that
// data-permission filtering be skipped for the database work done with it; the import tasks
// mark theirs, as they act for the platform rather than for a user.
#pragma once

#include "common/context.h"

namespace tarven::datapermission {

// A child of `ctx` carrying the flag (true under the key "skip_data_permission"). The key is
// private to this module: only IsDataPermissionSkipped can read it.
Context SkipDataPermission(const Context& ctx);

// True when `ctx` or one of its ancestors was made by SkipDataPermission.
bool IsDataPermissionSkipped(const Context& ctx);

}  // namespace tarven::datapermission
