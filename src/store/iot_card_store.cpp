/*
 * Inserts cards into tb_iot_card in bulk and looks live ones up by ICCID. One table of columns,
 * kInsertColumns, drives both insert paths: the SQL builders take the parameter numbers from it
 * and InsertChunk fills the arguments in the same order. CreateBatch sends every column as a full
 * array and writes the new ids back into the cards, while CreateAlikeAfter sends one shared card
 * plus the two columns that differ and returns no ids. Both fill in defaults first and send their
 * statements through one ExecBatch call. The lookups bind the ICCIDs as one array and skip the
 * database when there are none.
 */
#include "store/iot_card_store.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>

#include "database/row_reader.h"
#include "store/statement_parts.h"

namespace tarven::store {

using database::Arg;
using database::Statement;
using model::IotCard;

namespace {

// How each inserted column travels: its name, its array type and how a card adds its value.
// A chunk binds one array per column, so the statement has 26 parameters however many rows it
// carries and the server plans it cheaply on every execution.
struct InsertColumn {
  const char* name;
  const char* array_type;
  // Has to append exactly one entry per card, null included: unnest pairs the arrays by position,
  // so a left-out entry would shift the values of later cards onto the wrong rows.
  void (*add)(const IotCard&, database::ArrayBuilder&);
};

// bigint is signed, hence the cast; ids have to stay within 2^63 - 1 to keep their value.
void AddId(const std::optional<uint64_t>& id, database::ArrayBuilder& a) {
  if (id) {
    a.AddInt(static_cast<int64_t>(*id));
  } else {
    a.AddNull();
  }
}

using B = database::ArrayBuilder;
// An entry's index plus one is its parameter number: created_at is $1, iccid $6, msisdn $11. A new
// column needs only an entry here to be part of both inserts, but ReadCard and the SELECT in
// GetByICCIDs keep their own lists. id is left out, so the table supplies it.
constexpr InsertColumn kInsertColumns[] = {
    {"created_at", "timestamptz", [](const IotCard& c, B& a) { a.AddTime(c.created_at); }},
    {"updated_at", "timestamptz", [](const IotCard& c, B& a) { a.AddTime(c.updated_at); }},
    {"deleted_at", "timestamptz", [](const IotCard& c, B& a) { a.AddTime(c.deleted_at); }},
    {"creator", "bigint", [](const IotCard& c, B& a) { AddId(c.creator, a); }},
    {"updater", "bigint", [](const IotCard& c, B& a) { AddId(c.updater, a); }},
    {"iccid", "text", [](const IotCard& c, B& a) { a.AddText(c.iccid); }},
    {"card_type", "text", [](const IotCard& c, B& a) { a.AddText(c.card_type); }},
    {"card_category", "text", [](const IotCard& c, B& a) { a.AddText(c.card_category); }},
    {"carrier_id", "bigint", [](const IotCard& c, B& a) { AddId(c.carrier_id, a); }},
    {"imsi", "text", [](const IotCard& c, B& a) { a.AddText(c.imsi); }},
    {"msisdn", "text", [](const IotCard& c, B& a) { a.AddText(c.msisdn); }},
    {"batch_no", "text", [](const IotCard& c, B& a) { a.AddText(c.batch_no); }},
    {"supplier", "text", [](const IotCard& c, B& a) { a.AddText(c.supplier); }},
    {"cost_price", "bigint", [](const IotCard& c, B& a) { a.AddInt(c.cost_price); }},
    {"distribute_price", "bigint", [](const IotCard& c, B& a) { a.AddInt(c.distribute_price); }},
    {"status", "integer", [](const IotCard& c, B& a) { a.AddInt(c.status); }},
    {"shop_id", "bigint", [](const IotCard& c, B& a) { AddId(c.shop_id, a); }},
    {"activated_at", "timestamptz", [](const IotCard& c, B& a) { a.AddTime(c.activated_at); }},
    {"activation_status", "integer", [](const IotCard& c, B& a) { a.AddInt(c.activation_status); }},
    {"real_name_status", "integer", [](const IotCard& c, B& a) { a.AddInt(c.real_name_status); }},
    {"network_status", "integer", [](const IotCard& c, B& a) { a.AddInt(c.network_status); }},
    {"data_usage_mb", "bigint", [](const IotCard& c, B& a) { a.AddInt(c.data_usage_mb); }},
    {"enable_polling", "boolean", [](const IotCard& c, B& a) { a.AddBool(c.enable_polling); }},
    {"last_data_check_at", "timestamptz",
     [](const IotCard& c, B& a) { a.AddTime(c.last_data_check_at); }},
    {"last_real_name_check_at", "timestamptz",
     [](const IotCard& c, B& a) { a.AddTime(c.last_real_name_check_at); }},
    {"last_sync_time", "timestamptz", [](const IotCard& c, B& a) { a.AddTime(c.last_sync_time); }},
};

// "INSERT INTO tb_iot_card (created_at, ...) SELECT * FROM unnest($1::timestamptz[], ...)
// RETURNING id": rows are inserted, and their ids returned, in array order.
std::string InsertSql() {
  std::string columns, arrays;
  int n = 0;
  for (const InsertColumn& col : kInsertColumns) {
    if (n > 0) {
      columns += ", ";
      arrays += ", ";
    }
    columns += col.name;
    // n is raised before it is printed, so the numbers start at $1 and the separators above begin
    // with the second column. The cast tells the server each array's element type.
    arrays.append("$").append(std::to_string(++n)).append("::").append(col.array_type) += "[]";
  }
  return "INSERT INTO " + std::string(IotCard::TableName()) + " (" + columns +
         ") SELECT * FROM unnest(" + arrays + ") RETURNING id";
}

// The place of a column in kInsertColumns, and so of its parameter (counting from 0).
constexpr size_t ColumnIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(kInsertColumns); ++i) {
    if (name == kInsertColumns[i].name) return i;
  }
  // An unknown name gives the table's size, an index past the end, which the static_assert below
  // turns into a compile error should either column be renamed.
  return std::size(kInsertColumns);
}
constexpr size_t kIccidColumn = ColumnIndex("iccid");
constexpr size_t kMsisdnColumn = ColumnIndex("msisdn");
static_assert(kIccidColumn < std::size(kInsertColumns) &&
              kMsisdnColumn < std::size(kInsertColumns));

// "INSERT INTO tb_iot_card (created_at, ...) SELECT ($1::timestamptz[])[1], ..., k.iccid, ...
// FROM unnest($6::text[], $11::text[]) AS k(iccid, msisdn)": the parameters of InsertChunk, the
// values shared by every row as its one-element arrays (so they reach the table exactly as
// CreateBatch's would), only the ICCIDs and MSISDNs as whole columns. Far less for the server to
// parse than 26 full arrays: it inserts about as fast as COPY does.
std::string InsertAlikeSql() {
  std::string columns, values;
  for (size_t i = 0; i < std::size(kInsertColumns); ++i) {
    const std::string_view name = kInsertColumns[i].name;
    if (i > 0) {
      columns += ", ";
      values += ", ";
    }
    columns += name;
    if (i == kIccidColumn || i == kMsisdnColumn) {
      values.append("k.").append(name);
    } else {
      // PostgreSQL subscripts count from 1, so [1] is the single shared value: card_type at index
      // 6 becomes ($7::text[])[1].
      values.append("($").append(std::to_string(i + 1)).append("::");
      values.append(kInsertColumns[i].array_type) += "[])[1]";
    }
  }
  return "INSERT INTO " + std::string(IotCard::TableName()) + " (" + columns + ") SELECT " +
         values + " FROM unnest($" + std::to_string(kIccidColumn + 1) + "::text[], $" +
         std::to_string(kMsisdnColumn + 1) + "::text[]) AS k(iccid, msisdn)";
}

// Timestamps, category and status that the caller set are kept. A status of 0 counts as unset and
// is stored as 1. The time is passed in so that all cards of one batch get the same one.
void ApplyDefaults(IotCard& card, model::Time now) {
  if (!card.created_at) card.created_at = now;
  if (!card.updated_at) card.updated_at = now;
  if (card.card_category.empty()) card.card_category = "normal";
  if (card.status == 0) card.status = 1;
  if (!card.enable_polling) card.enable_polling = true;
}

Statement InsertChunk(std::span<const IotCard> chunk) {
  // Built on the first call and reused, which works because the text does not depend on how many
  // cards the chunk holds.
  static const std::string sql = InsertSql();
  Statement st{sql, {}};
  st.args.reserve(std::size(kInsertColumns));
  // Walks the chunk once per column, since each argument is a column and not a row: two cards give
  // 26 arrays of two entries.
  for (const InsertColumn& col : kInsertColumns) {
    database::ArrayBuilder values;
    for (const IotCard& card : chunk)
      col.add(card, values);
    st.args.push_back(std::move(values).Build());
  }
  return st;
}

// Reads by position and must follow the SELECT in GetByICCIDs, id first. Two swapped columns of
// the same type would still compile and read without an error.
Status ReadCard(const database::Rows& rows, int row, IotCard& c) {
  return database::RowReader(rows, row).Read(
      c.id, c.created_at, c.updated_at, c.deleted_at, c.creator, c.updater, c.iccid, c.card_type,
      c.card_category, c.carrier_id, c.imsi, c.msisdn, c.batch_no, c.supplier, c.cost_price,
      c.distribute_price, c.status, c.shop_id, c.activated_at, c.activation_status,
      c.real_name_status, c.network_status, c.data_usage_mb, c.enable_polling, c.last_data_check_at,
      c.last_real_name_check_at, c.last_sync_time);
}

}  // namespace

IotCardStore NewIotCardStore(database::Executor& db, redis::Client* redis) {
  return IotCardStore(db, redis);
}

// Changes the caller's cards: the defaults are filled in before anything is sent and stay there if
// the insert fails, while ids are set only once the whole batch has succeeded.
Status IotCardStore::CreateBatch(const Context& ctx, std::vector<IotCard>& cards) const {
  if (cards.empty()) return Ok();
  const auto now = std::chrono::system_clock::now();
  for (IotCard& card : cards)
    ApplyDefaults(card, now);
  std::vector<Statement> statements;
  // The last chunk takes what is left: were kInsertChunk 1000, 2500 cards would go as 1000, 1000
  // and 500.
  for (size_t begin = 0; begin < cards.size(); begin += kInsertChunk) {
    const size_t size = std::min(kInsertChunk, cards.size() - begin);
    statements.push_back(InsertChunk(std::span(cards).subspan(begin, size)));
  }
  Result<std::vector<database::Rows>> done = db_->ExecBatch(ctx, statements);
  if (!done.ok()) return done.error();
  // Runs on across the results and is not reset per chunk: after a chunk of 3 cards, the first id
  // of the next result goes to cards[3]. This relies on results coming in statement order and ids
  // in array order.
  size_t next = 0;
  for (const database::Rows& ids : *done) {
    for (int i = 0; i < ids.size(); ++i) {
      if (Status s = database::RowReader(ids, i).Read(cards[next++].id); !s.ok()) return s;
    }
  }
  return Ok();
}

// `msisdns` must be at least as long as `iccids`, since the two are paired by index without a
// check. `common` is a copy, so the defaults do not reach the caller's card, and its own ICCID and
// MSISDN are not stored.
Result<std::vector<database::Rows>> IotCardStore::CreateAlikeAfter(
    const Context& ctx, IotCard common, std::span<const std::string_view> iccids,
    std::span<const std::string_view> msisdns, std::span<const Statement> ahead) const {
  static const std::string sql = InsertAlikeSql();
  std::vector<Statement> statements(ahead.begin(), ahead.end());
  if (!iccids.empty()) {
    ApplyDefaults(common, std::chrono::system_clock::now());
    Statement insert = InsertChunk(std::span(&common, 1));
    database::ArrayBuilder iccid_array, msisdn_array;
    for (size_t i = 0; i < iccids.size(); ++i) {
      iccid_array.AddText(iccids[i]);
      msisdn_array.AddText(msisdns[i]);
    }
    // Both SQL texts number their parameters from kInsertColumns, so the one-card arguments fit
    // this text too and just two arrays are replaced. With three ICCIDs, $6 and $11 carry three
    // entries and the other 24 parameters one each.
    insert.sql = sql;
    insert.args[kIccidColumn] = std::move(iccid_array).Build();
    insert.args[kMsisdnColumn] = std::move(msisdn_array).Build();
    statements.push_back(std::move(insert));
  }
  // With no cards but statements in `ahead`, those still run; the early return is for having
  // neither.
  if (statements.empty()) return std::vector<database::Rows>();
  Result<std::vector<database::Rows>> done = db_->ExecBatch(ctx, statements);
  if (!done.ok()) return done.error();
  // The insert went last, so cutting the list to the size of `ahead` drops its result, and result
  // i belongs to ahead[i] whether or not cards were inserted.
  done->resize(ahead.size());
  return done;
}

Result<std::unordered_set<std::string>> IotCardStore::ExistsByICCIDBatch(
    const Context& ctx, const std::vector<std::string>& iccids) const {
  std::unordered_set<std::string> found;
  if (iccids.empty()) return found;
  // One index probe per ICCID: the probe's plan is the same whatever the table's statistics are
  // (the plan of "iccid = ANY($1)" on a never-analyzed table walks the whole deleted_at index).
  // LIMIT 1 keeps the subquery from being flattened into a join; the unique index on live ICCIDs
  // makes it exact.
  Statement st{
      "SELECT c.iccid FROM unnest($1::text[]) AS k(iccid) CROSS JOIN LATERAL "
      "(SELECT iccid FROM tb_iot_card WHERE iccid = k.iccid AND deleted_at IS NULL LIMIT 1) c",
      {Arg::TextArray(iccids)}};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  // An ICCID passed twice comes back as two rows, which the set merges. One that is absent from
  // the set has no card or only soft-deleted ones.
  for (int i = 0; i < rows->size(); ++i)
    found.emplace(rows->Text(i, 0));
  return found;
}

// Without an ORDER BY the cards come in no fixed order. A requested ICCID with no live card is
// simply missing and a repeated one yields its card once, so callers have to match on iccid and
// not on the index.
Result<std::vector<IotCard>> IotCardStore::GetByICCIDs(
    const Context& ctx, const std::vector<std::string>& iccids) const {
  std::vector<IotCard> cards;
  if (iccids.empty()) return cards;
  Statement st{
      "SELECT id, created_at, updated_at, deleted_at, creator, updater, iccid, card_type, "
      "card_category, carrier_id, imsi, msisdn, batch_no, supplier, cost_price, "
      "distribute_price, status, shop_id, activated_at, activation_status, real_name_status, "
      "network_status, data_usage_mb, enable_polling, last_data_check_at, "
      "last_real_name_check_at, last_sync_time FROM tb_iot_card "
      "WHERE iccid = ANY($1) AND deleted_at IS NULL",
      {Arg::TextArray(iccids)}};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  cards.resize(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    if (Status s = ReadCard(*rows, i, cards[i]); !s.ok()) return s.error();
  }
  return cards;
}

}  // namespace tarven::store
