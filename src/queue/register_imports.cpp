// The registration of the two import task types, "iot_card:import" and "device:import". Their
// handlers live in src/task beside the others; the stores they use are made here on the shared
// database handle and Redis client.

#include "queue/handler.h"
#include "store/device_import_task_store.h"
#include "store/device_sim_binding_store.h"
#include "store/device_store.h"
#include "store/iot_card_import_task_store.h"
#include "store/iot_card_store.h"
#include "task/device_import.h"
#include "task/iot_card_import.h"

namespace tarven::queue {

namespace {

// The import stores are made on the database handle itself, so there must be one: the entry
// always opens it before it builds the router.
const ErrorKind kNoDatabaseForImports{"导入任务处理器需要数据库连接"};

}  // namespace

Status Handler::registerIotCardImportHandler() {
  if (db_ == nullptr) return Error(kNoDatabaseForImports);
  auto h = task::NewIotCardImportHandler(
      db_, redis_, store::NewIotCardImportTaskStore(*db_, redis_.get()),
      store::NewIotCardStore(*db_, redis_.get()), storage_, logger_, import_rows_.cards);
  return registerTask(
      "iot_card:import",
      [h](const Context& ctx, const taskq::Task& t) { return h->HandleIotCardImport(ctx, t); },
      "注册 IoT 卡导入任务处理器");
}

Status Handler::registerDeviceImportHandler() {
  if (db_ == nullptr) return Error(kNoDatabaseForImports);
  auto h = task::NewDeviceImportHandler(
      db_, redis_, store::NewDeviceImportTaskStore(*db_, redis_.get()),
      store::NewDeviceStore(*db_, redis_.get()),
      store::NewDeviceSimBindingStore(*db_, redis_.get()),
      store::NewIotCardStore(*db_, redis_.get()), storage_, logger_, import_rows_.devices);
  return registerTask(
      "device:import",
      [h](const Context& ctx, const taskq::Task& t) { return h->HandleDeviceImport(ctx, t); },
      "注册设备导入任务处理器");
}

}  // namespace tarven::queue
