#include <gtest/gtest.h>

#include "database/errors.h"
#include "store/device_import_task_store.h"
#include "store/device_sim_binding_store.h"
#include "store/device_store.h"
#include "store/iot_card_store.h"
#include "store/store_test_base.h"

namespace tarven::store {
namespace {

using database::Arg;
using model::Device;
using model::DeviceSimBinding;

class DeviceStoreTest : public StoreTest {
 protected:
  // The same suffix gives the same number within a test, which the uniqueness checks use to build
  // a duplicate.
  Device NewDevice(const std::string& suffix) const {
    Device d;
    d.device_no = "DEV-" + prefix_ + "-" + suffix;
    d.batch_no = "B-" + prefix_;
    return d;
  }
  // Table and condition are joined into the statement as they are; values belong in args, numbered
  // from $1.
  std::string Count(const std::string& table, const std::string& where, std::vector<Arg> args) {
    return SqlValue("SELECT count(*) FROM " + table + " WHERE " + where, std::move(args));
  }

  DeviceStore devices() const { return NewDeviceStore(*db_, nullptr); }
  DeviceSimBindingStore bindings() const { return NewDeviceSimBindingStore(*db_, nullptr); }
};

TEST_F(DeviceStoreTest, CreateAppliesDefaultsAndLiveNumbersAreUnique) {
  Device d = NewDevice("1");
  ASSERT_TRUE(devices().Create(ctx_, d).ok());
  EXPECT_NE(d.id, 0u);
  EXPECT_EQ(d.max_sim_slots, 4);
  EXPECT_EQ(d.status, 1);
  // Joining a boolean with || spells it out, so a missing shop reads "true" here.
  EXPECT_EQ(SqlValue("SELECT max_sim_slots || ',' || status || ',' || (shop_id IS NULL) FROM "
                     "tb_device WHERE id = $1",
                     {Arg::Int(static_cast<int64_t>(d.id))}),
            "4,1,true");

  // A fresh device with the same number but no id, so the clash can only concern the number; the
  // message has to name its index.
  Device dup = NewDevice("1");
  Status s = devices().Create(ctx_, dup);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("idx_device_no"), std::string::npos);

  // The number asked for twice comes back once, and the one that was not created is absent.
  Result<std::unordered_set<std::string>> found =
      devices().ExistsByDeviceNoBatch(ctx_, {d.device_no, d.device_no, NewDevice("2").device_no});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (std::unordered_set<std::string>{d.device_no}));

  Sql("UPDATE tb_device SET deleted_at = now() WHERE id = $1",
      {Arg::Int(static_cast<int64_t>(d.id))});
  found = devices().ExistsByDeviceNoBatch(ctx_, {d.device_no});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
  // The soft-deleted row keeps its number in the table, yet a new device may take it over.
  Device reborn = NewDevice("1");
  EXPECT_TRUE(devices().Create(ctx_, reborn).ok());
}

TEST_F(DeviceStoreTest, BoundIccidsCountBoundBindingsOfLiveCardsOnly) {
  std::vector<model::IotCard> cards(5);
  for (size_t i = 0; i < cards.size(); ++i) {
    cards[i].iccid = prefix_ + "0000000000" + std::to_string(i);
    cards[i].carrier_id = 1;
  }
  ASSERT_TRUE(NewIotCardStore(*db_, nullptr).CreateBatch(ctx_, cards).ok());
  // Creates one binding and returns the id that Create wrote into it. Device and slot are the same
  // for all cards, because the query under test is to depend on the card and the bind status.
  auto bind = [&](const model::IotCard& card, int status) {
    DeviceSimBinding b;
    b.device_id = 1;
    b.iot_card_id = card.id;
    b.slot_position = 1;
    b.bind_status = status;
    EXPECT_TRUE(bindings().Create(ctx_, b).ok());
    return b.id;
  };
  bind(cards[0], 1);                           // bound
  bind(cards[1], 2);                           // unbound only
  const uint64_t deleted = bind(cards[2], 1);  // bound, binding row soft-deleted
  bind(cards[3], 1);                           // bound, card soft-deleted
  Sql("UPDATE tb_device_sim_binding SET deleted_at = now() WHERE id = $1",
      {Arg::Int(static_cast<int64_t>(deleted))});
  Sql("UPDATE tb_iot_card SET deleted_at = now() WHERE id = $1",
      {Arg::Int(static_cast<int64_t>(cards[3].id))});

  // Asks for all five cards. The fifth was never bound, so it covers a card without any binding
  // row.
  std::vector<std::string> iccids;
  for (const auto& c : cards)
    iccids.push_back(c.iccid);
  Result<std::unordered_set<std::string>> bound = bindings().GetBoundICCIDs(ctx_, iccids);
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  // Card 2 counts as bound although its binding row is soft-deleted: the bind status decides
  // there. For the card itself the deletion mark does count, which rules out card 3.
  EXPECT_EQ(*bound, (std::unordered_set<std::string>{cards[0].iccid, cards[2].iccid}));

  // Drops what was logged so far, so that the last check sees just the three calls with empty
  // lists.
  TakeLoggedStatements();
  Result<std::unordered_set<std::string>> none = bindings().GetBoundICCIDs(ctx_, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(devices().ExistsByDeviceNoBatch(ctx_, {}).ok());
  std::vector<DeviceSimBinding> no_bindings;
  ASSERT_TRUE(bindings().CreateBatch(ctx_, no_bindings).ok());
  EXPECT_TRUE(TakeLoggedStatements().empty());
}

TEST_F(DeviceStoreTest, DeviceTransactionKeepsADeviceAndItsBindingsTogether) {
  // Mirrors how a device is stored with its cards: begin, create the device, fill in the bindings,
  // store them, commit. Each error returns before the commit. The flag chooses between one insert
  // per binding and one call for the whole list.
  auto create = [&](Device& device, std::vector<DeviceSimBinding>& slots,
                    bool bind_one_by_one) -> Status {
    Result<database::Tx> tx = db_->Begin(ctx_);
    if (!tx.ok()) return tx.error();
    // These locals hide the fixture's methods of the same names. Both stores are built on the
    // transaction; stores built on db_ would write outside it.
    DeviceStore devices = NewDeviceStore(*tx, nullptr);
    DeviceSimBindingStore bindings = NewDeviceSimBindingStore(*tx, nullptr);
    if (Status s = devices.Create(ctx_, device); !s.ok()) return s;
    for (size_t k = 0; k < slots.size(); ++k) {
      // The device must have been created by now, since its id is written back by that call. Slots
      // count from 1, so slots[0] gets position 1.
      slots[k].device_id = device.id;
      slots[k].slot_position = static_cast<int>(k + 1);
    }
    if (bind_one_by_one) {
      for (DeviceSimBinding& b : slots) {
        if (Status s = bindings.Create(ctx_, b); !s.ok()) return s;
      }
    } else if (Status s = bindings.CreateBatch(ctx_, slots); !s.ok()) {
      return s;
    }
    return tx->Commit(ctx_);
  };

  for (bool one_by_one : {true, false}) {
    Device d = NewDevice(one_by_one ? "single" : "batch");
    std::vector<DeviceSimBinding> slots(2);
    slots[0].iot_card_id = 11;
    slots[1].iot_card_id = 12;
    ASSERT_TRUE(create(d, slots, one_by_one).ok());
    EXPECT_NE(slots[0].id, 0u);
    EXPECT_GT(slots[1].id, slots[0].id);
    // The test did not set the bind status, so 1 has to be the default written back to the object,
    // also on the batch path.
    EXPECT_EQ(slots[1].bind_status, 1);
    EXPECT_EQ(Count("tb_device_sim_binding", "device_id = $1 AND bind_status = 1",
                    {Arg::Int(static_cast<int64_t>(d.id))}),
              "2");
  }

  // A device whose binding fails leaves nothing behind (device_id NULL breaks NOT NULL).
  Device d = NewDevice("rolled-back");
  std::vector<DeviceSimBinding> slots(1);
  slots[0].iot_card_id = 13;
  slots[0].bind_status = 1;
  // Opens the transaction by hand, because the failing insert has to be a raw statement between
  // the device and the commit.
  Result<database::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(NewDeviceStore(*tx, nullptr).Create(ctx_, d).ok());
  ASSERT_TRUE(Sql("SELECT 1").size() == 1);  // other connections keep working meanwhile
  Result<database::Rows> bad =
      tx->Exec(ctx_, database::Statement{"INSERT INTO tb_device_sim_binding (creator, updater, "
                                         "device_id, iot_card_id) VALUES (0, 0, NULL, 1)",
                                         {}});
  ASSERT_FALSE(bad.ok());
  // The failed insert has already ended the transaction, so a commit finds it done and cannot save
  // the device.
  EXPECT_TRUE(tx->Commit(ctx_).error().IsExactly(database::kTxDone));
  // Counts through db_, outside the transaction, and so sees what was really kept.
  EXPECT_EQ(Count("tb_device", "device_no = $1", {Arg::Text(d.device_no)}), "0");
}

class DeviceImportTaskStoreTest : public StoreTest {
 protected:
  uint64_t NewJob() {
    return std::stoull(SqlValue(
        "INSERT INTO tb_device_import_task (creator, updater, task_no, status, storage_key) "
        "VALUES (1, 1, $1, 1, 'devices.csv') RETURNING id",
        {Arg::Text("DEV-IMP-" + prefix_ + "-" + std::to_string(++jobs_))}));
  }
  // Works on the raw row, deleted or not; the column name is joined into the statement and must
  // come from the test itself.
  std::string Column(uint64_t id, const std::string& column) {
    return SqlValue("SELECT " + column + "::text FROM tb_device_import_task WHERE id = $1",
                    {Arg::Int(static_cast<int64_t>(id))});
  }

  DeviceImportTaskStore store() const { return NewDeviceImportTaskStore(*db_, nullptr); }
  int jobs_ = 0;
};

TEST_F(DeviceImportTaskStoreTest, JobMovesThroughItsStatusesAndKeepsItsResult) {
  const uint64_t id = NewJob();
  ASSERT_TRUE(store().UpdateStatus(ctx_, id, 2, "").ok());
  EXPECT_NE(Column(id, "started_at"), "<null>");
  model::ImportResultItems failed{
      std::vector<model::ImportResultItem>{{4, "DEV-9", "", "数据库写入失败: x"}}};
  ASSERT_TRUE(store().UpdateResult(ctx_, id, 3, 1, 1, 1, {}, failed).ok());
  ASSERT_TRUE(store().UpdateStatus(ctx_, id, 4, "所有导入均失败").ok());
  ASSERT_TRUE(store().UpdateStatus(ctx_, id, 3, "").ok());
  EXPECT_EQ(Column(id, "failed_items"),
            R"([{"line": 4, "iccid": "DEV-9", "reason": "数据库写入失败: x"}])");

  Result<model::DeviceImportTask> job = store().GetByID(ctx_, id);
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job->status, 3);
  EXPECT_EQ(job->total_count, 3);
  EXPECT_EQ(job->error_message, "所有导入均失败");
  EXPECT_TRUE(job->completed_at.has_value());
  ASSERT_TRUE(job->skipped_items.items.has_value());
  EXPECT_TRUE(job->skipped_items.items->empty());
  ASSERT_EQ(job->failed_items.items->size(), 1u);
  EXPECT_EQ((*job->failed_items.items)[0].line, 4);

  EXPECT_TRUE(store().UpdateResult(ctx_, 9'000'000'000, 1, 1, 0, 0, {}, {}).ok());
  Sql("UPDATE tb_device_import_task SET deleted_at = now() WHERE id = $1",
      {Arg::Int(static_cast<int64_t>(id))});
  Result<model::DeviceImportTask> gone = store().GetByID(ctx_, id);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().IsExactly(database::kRecordNotFound));
}

}  // namespace
}  // namespace tarven::store
