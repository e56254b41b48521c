/*
 * Builds the SQL behind the import task views and turns the replies into typed results. List and
 * Items each write one FROM and WHERE text and use it in two statements, a count and a page;
 * CountAndPage sends the pair together, and PageOf takes the total from the first reply and the
 * rows from the second. Only fixed table and column names are spliced into the SQL, while ids,
 * filters, searches and limits travel as bound arguments. The database handle is the only state,
 * so calls don't depend on each other.
 */
#include "admin/import_jobs.h"

#include <array>

#include "database/row_reader.h"

namespace tarven::admin {
namespace {

using database::Arg;
using database::RowReader;
using database::Statement;

// SQL cannot bind a table name as a parameter, so the name becomes part of the statement text. It
// is one of two literals here, which keeps caller input out of that text; Column works the same
// way.
const char* Table(JobKind kind) {
  return kind == JobKind::kCard ? "tb_iot_card_import_task" : "tb_device_import_task";
}

const char* Column(ItemList list) {
  return list == ItemList::kSkipped ? "skipped_items" : "failed_items";
}

// A LIKE pattern that matches `text` anywhere, its own wildcards taken literally.
std::string Contains(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    // The backslash is PostgreSQL's default LIKE escape, so it must itself be escaped along with
    // the two wildcards. For example, 5%_a becomes %5\%\_a%, and an empty text becomes %%, which
    // matches any string that is not NULL.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "%";
}

std::string EpochMillis(const char* column) {
  // The multiplication comes before the cast so that the fraction of a second survives: 1.5
  // seconds gives 1500. A NULL timestamp stays NULL, which List reads into an optional field.
  return std::string("(extract(epoch from ") + column + ") * 1000)::bigint";
}

// Both statements see the same rows: DB::ExecBatch runs them as one transaction.
Result<std::vector<database::Rows>> CountAndPage(database::Executor& db, const Context& ctx,
                                                 Statement count, Statement page) {
  const std::array<Statement, 2> statements = {std::move(count), std::move(page)};
  return db.ExecBatch(ctx, statements);
}

// The page from the replies of CountAndPage; `read_row(reader, row)` reads one row.
template <class T, class ReadRow>
Result<Page<T>> PageOf(const Result<std::vector<database::Rows>>& replies, ReadRow read_row) {
  if (!replies.ok()) return replies.error();
  Page<T> out;
  // An aggregate without GROUP BY returns one row even when nothing matches, so row 0 can be read
  // without checking the size.
  if (Status st = RowReader((*replies)[0], 0).Read(out.total); !st.ok()) return st.error();
  const database::Rows& rows = (*replies)[1];
  for (int i = 0; i < rows.size(); ++i) {
    T row;
    RowReader reader(rows, i);
    if (Status st = read_row(reader, row); !st.ok()) return st.error();
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

Result<Page<ImportJob>> ImportJobs::List(const Context& ctx, JobKind kind, const JobQuery& query) {
  // A status of 0 switches the status test off. The search pattern $2 is tried on three columns; a
  // NULL in one of them does not hide a row that matches in another.
  const std::string where = std::string(" FROM ") + Table(kind) +
                            " WHERE deleted_at IS NULL AND ($1::int = 0 OR status = $1)"
                            " AND (task_no ILIKE $2 OR batch_no ILIKE $2 OR file_name ILIKE $2)";
  const std::vector<Arg> filter = {Arg::Int(query.status), Arg::Text(Contains(query.search))};
  Statement count{"SELECT count(*)" + where, filter};
  Statement page{
      "SELECT id, task_no, COALESCE(batch_no, ''), COALESCE(file_name, ''), status, "
      "COALESCE(total_count, 0), COALESCE(success_count, 0), "
      "COALESCE(skip_count, 0), COALESCE(fail_count, 0), "
      "COALESCE(error_message, ''), " +
          EpochMillis("created_at") + ", " + EpochMillis("started_at") + ", " +
          EpochMillis("completed_at") + where + " ORDER BY id DESC LIMIT $3 OFFSET $4",
      filter};
  // The page statement holds its own copy of the filter, so these two arguments become $3 and $4
  // and must be added in that order. The count statement keeps just $1 and $2.
  page.args.push_back(Arg::Int(query.limit));
  page.args.push_back(Arg::Int(query.offset));
  return PageOf<ImportJob>(
      CountAndPage(db_, ctx, std::move(count), std::move(page)), [](RowReader& r, ImportJob& j) {
        // Fields are matched to columns by position, so this list and the SELECT list have to
        // change together.
        return r.Read(j.id, j.task_no, j.batch_no, j.file_name, j.status, j.total_count,
                      j.success_count, j.skip_count, j.fail_count, j.error_message, j.created_at_ms,
                      j.started_at_ms, j.completed_at_ms);
      });
}

Result<Page<ImportItem>> ImportJobs::Items(const Context& ctx, JobKind kind, int64_t job_id,
                                           ItemList list, const ItemQuery& query) {
  // A list column that is not an array (never written, or written by someone else) has no items.
  const std::string items = std::string("CASE WHEN jsonb_typeof(t.") + Column(list) +
                            ") = 'array' THEN t." + Column(list) + " ELSE '[]'::jsonb END";
  // The join yields one row per array element, with n counting from 1 in stored order.
  // jsonb_array_elements raises an error on a value that is not an array, which is why the CASE
  // sits inside its argument.
  const std::string from =
      std::string(" FROM ") + Table(kind) + " t, jsonb_array_elements(" + items +
      ") WITH ORDINALITY AS x(item, n)"
      " WHERE t.id = $1 AND t.deleted_at IS NULL AND ($2::text = '' OR x.item->>'line' = $2"
      " OR x.item->>'iccid' ILIKE $3 OR x.item->>'msisdn' ILIKE $3"
      " OR x.item->>'reason' ILIKE $3)";
  const std::vector<Arg> filter = {Arg::Int(job_id), Arg::Text(query.search),
                                   Arg::Text(Contains(query.search))};
  Statement count{"SELECT count(*)" + from, filter};
  Statement page{
      "SELECT COALESCE(x.item->>'line', ''), COALESCE(x.item->>'iccid', ''), "
      "COALESCE(x.item->>'msisdn', ''), COALESCE(x.item->>'reason', '')" +
          from + " ORDER BY x.n LIMIT $4 OFFSET $5",
      filter};
  page.args.push_back(Arg::Int(query.limit));
  page.args.push_back(Arg::Int(query.offset));
  return PageOf<ImportItem>(CountAndPage(db_, ctx, std::move(count), std::move(page)),
                            [](RowReader& r, ImportItem& item) {
                              return r.Read(item.line, item.iccid, item.msisdn, item.reason);
                            });
}

Result<std::map<int, int64_t>> ImportJobs::CountByStatus(const Context& ctx, JobKind kind) {
  // Grouping gives each status at most one row, so the plain assignment below overwrites nothing.
  // A status without live jobs has no entry in the map, and callers that need a zero must supply
  // it.
  Statement st{std::string("SELECT status, count(*) FROM ") + Table(kind) +
                   " WHERE deleted_at IS NULL GROUP BY status",
               {}};
  Result<database::Rows> rows = db_.Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  std::map<int, int64_t> out;
  for (int i = 0; i < rows->size(); ++i) {
    int status = 0;
    int64_t n = 0;
    if (Status read = RowReader(*rows, i).Read(status, n); !read.ok()) return read.error();
    out[status] = n;
  }
  return out;
}

}  // namespace tarven::admin
