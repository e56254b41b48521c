// Runs one card or device import end to end through its handler, the way the worker does:
// the file is uploaded to the local S3 server, a pending job is created, and the handler
// downloads, parses and imports it. Prints the rate and the peak resident memory of the run.
//
//   import_bench cards|devices FILE
//
// Servers come from the TARVEN_TEST_PG_* and TARVEN_TEST_S3_* variables (scripts/lib/servers.sh).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <string>

#include "database/postgres.h"
#include "storage/s3_provider.h"
#include "storage/service.h"
#include "store/device_import_task_store.h"
#include "store/device_sim_binding_store.h"
#include "store/device_store.h"
#include "store/iot_card_import_task_store.h"
#include "store/iot_card_store.h"
#include "task/device_import.h"
#include "task/iot_card_import.h"

namespace {

using namespace tarven;

// An unset variable and an empty one both come back as "", since a std::string must not be built
// from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// std::exit does not unwind main, so its local objects are not destroyed, and a job row or
// uploaded file already created stays behind.
[[noreturn]] void Die(const std::string& what) {
  std::cerr << "import_bench: " << what << "\n";
  std::exit(1);
}

// The process's peak resident set (VmHWM) in MiB, and its reset, so that the peak of the import
// alone is measured.
double PeakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Six characters skip the label; stod then passes over the blanks and stops before the unit.
    // "VmHWM: 204800 kB" gives 204800 / 1024 = 200 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  // A negative peak in the printed result means that the field was not found.
  return -1;
}
void ResetPeakRss() {
  // The peak drops to the current resident size, not to zero, so memory already in use still
  // counts in the later reading. The temporary stream flushes and closes at the end of this
  // statement, which makes the reset take effect before the caller goes on.
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::shared_ptr<database::DB> OpenDatabase() {
  config::DatabaseConfig cfg;
  cfg.host = Env("TARVEN_TEST_PG_HOST");
  cfg.port = std::atoi(Env("TARVEN_TEST_PG_PORT").c_str());
  cfg.user = Env("TARVEN_TEST_PG_USER");
  cfg.password = Env("TARVEN_TEST_PG_PASSWORD");
  cfg.dbname = Env("TARVEN_TEST_PG_DBNAME");
  cfg.sslmode = "disable";  // the pool's limits are the worker's defaults
  auto db = database::InitPostgreSQL(cfg, logger::Logger());
  if (!db.ok()) Die(db.error().message());
  return *db;
}

config::StorageConfig StorageConfig() {
  config::StorageConfig cfg;
  cfg.provider = "s3";
  cfg.temp_dir = Env("TMPDIR").empty() ? "/tmp" : Env("TMPDIR");
  cfg.s3.endpoint = Env("TARVEN_TEST_S3_ENDPOINT");
  cfg.s3.region = Env("TARVEN_TEST_S3_REGION");
  cfg.s3.bucket = Env("TARVEN_TEST_S3_BUCKET");
  cfg.s3.access_key_id = Env("TARVEN_TEST_S3_ACCESS_KEY");
  cfg.s3.secret_access_key = Env("TARVEN_TEST_S3_SECRET_KEY");
  // The bucket goes into the URL path instead of the host name, so a local server needs no DNS
  // name per bucket.
  cfg.s3.path_style = true;
  return cfg;
}

// The API service's side: the file goes up under `key`, streamed from disk.
void UploadFile(const Context& ctx, const storage::Provider& provider, const std::string& path,
                const std::string& key) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Die("cannot open " + path);
  // Upload pulls the body through this callback, one buffer at a time; a result of 0 is the end of
  // the file. The descriptor must stay open until Upload returns.
  storage::ByteSource body = [fd](std::span<char> buffer) -> Result<size_t> {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // Tested before the cast, which would turn -1 into a huge length.
    if (n < 0) return Error("read failed");
    return static_cast<size_t>(n);
  };
  Status up = provider.Upload(ctx, key, body, "text/csv");
  ::close(fd);
  if (!up.ok()) Die(up.error().message());
}

// Returns the first column of the first row as text, copied because the rows end with this call.
// The statement must yield at least one row and carry its values in its text, as no parameters are
// sent.
std::string Scalar(database::DB& db, const Context& ctx, const std::string& sql) {
  auto rows = db.Exec(ctx, database::Statement{sql, {}});
  if (!rows.ok()) Die(rows.error().message());
  return std::string(rows->Text(0, 0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Die("usage: import_bench cards|devices FILE");
  const std::string mode = argv[1], path = argv[2];
  if (mode != "cards" && mode != "devices") Die("unknown mode " + mode);
  const bool cards = mode == "cards";
  const Context ctx = Context::Background();
  auto db = OpenDatabase();
  const config::StorageConfig storage_config = StorageConfig();
  auto provider = storage::NewS3Provider(storage_config);
  if (!provider.ok()) Die(provider.error().message());
  auto storage = storage::NewService(*provider, storage_config);
  // The process id keeps runs going on at the same time from overwriting each other's file.
  const std::string key = "bench/" + mode + "-" + std::to_string(::getpid()) + ".csv";
  UploadFile(ctx, **provider, path, key);
  // Opening at the end makes tellg the file's size.
  std::ifstream sized(path, std::ios::ate | std::ios::binary);
  const double file_mib = static_cast<double>(sized.tellg()) / (1024.0 * 1024.0);

  const std::string table = cards ? "tb_iot_card_import_task" : "tb_device_import_task";
  // Both additions start with a comma so that they can be empty for devices; their order must
  // match.
  const std::string extra_columns = cards ? ", carrier_id, carrier_type" : "";
  const std::string extra_values = cards ? ", 31, 'CMCC'" : "";
  // The row is inserted after the upload because it names the key the handler will download. The
  // returned id stays text: 42 becomes {"task_id":42} in the payload and is reused in the final
  // SELECT.
  const std::string id =
      Scalar(*db, ctx,
             "INSERT INTO " + table + " (creator, updater, task_no, batch_no, storage_key, status" +
                 extra_columns + ") VALUES (1, 1, 'BENCH-" + std::to_string(::getpid()) +
                 "', 'BENCH', '" + key + "', 1" + extra_values + ") RETURNING id");
  const taskq::Task task{cards ? "iot_card:import" : "device:import",
                         R"({"task_id":)" + id + "}",
                         "bench",
                         "default",
                         0,
                         0};

  // Placed after the upload and the insert, so that their peaks stay out of the measurement.
  ResetPeakRss();
  const auto start = std::chrono::steady_clock::now();
  // Declared outside the branches because each handler lives only within its own; building and
  // destroying it is part of the measured time.
  Status st;
  if (cards) {
    auto h = task::NewIotCardImportHandler(
        db, nullptr, store::NewIotCardImportTaskStore(*db, nullptr),
        store::NewIotCardStore(*db, nullptr), storage, logger::Logger());
    st = h->HandleIotCardImport(ctx, task);
  } else {
    auto h = task::NewDeviceImportHandler(
        db, nullptr, store::NewDeviceImportTaskStore(*db, nullptr),
        store::NewDeviceStore(*db, nullptr), store::NewDeviceSimBindingStore(*db, nullptr),
        store::NewIotCardStore(*db, nullptr), storage, logger::Logger());
    st = h->HandleDeviceImport(ctx, task);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Read before the result query, which would otherwise count too.
  const double peak = PeakRssMiB();
  if (!st.ok()) Die(st.error().message());

  // The counts come from the job's row, as the handler's status carries none.
  const std::string result = Scalar(
      *db, ctx,
      "SELECT status || ' ' || success_count || ' ' || skip_count || ' ' || fail_count FROM " +
          table + " WHERE id = " + id);
  // Parsing starts after the first space and stops at the next: "3 980 15 5" gives 980.
  const long success = std::stol(result.substr(result.find(' ') + 1));
  std::printf("%s import: job status/success/skip/fail = %s\n", mode.c_str(), result.c_str());
  // Only successes enter the rate, so a file whose rows are all skipped shows 0 per second.
  std::printf("%s import: %ld in %.2f s = %.0f %s/s\n", mode.c_str(), success, seconds,
              success / seconds, mode.c_str());
  // A 100 MiB file allows 450 MiB; a peak of 225 MiB then prints ratio 0.50. The ratio is only
  // reported and does not change the exit code.
  const double limit = 4 * file_mib + 50;
  std::printf(
      "%s import: peak RSS %.1f MiB (limit 4 x %.1f MiB file + 50 MiB = %.1f MiB, ratio %.2f, aim "
      "at most 1)\n",
      mode.c_str(), peak, file_mib, limit, peak / limit);
  return 0;
}
