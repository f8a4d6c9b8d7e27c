#include "ipmi/sel_index.h"

#include <sqlite3.h>

#include "sim/sqlite_store.h"

namespace zx::ipmi {
namespace {

constexpr char kOwner[] = "the IPMI event-log index";

constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS records (
  number  INTEGER PRIMARY KEY,
  local   INTEGER NOT NULL,
  epoch   INTEGER NOT NULL,
  sel_id  INTEGER,
  sel     BLOB,
  record  BLOB NOT NULL,
  present INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS records_present ON records (present, number);
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value INTEGER);
)sql";

constexpr char kNextNumber[] = "next_number";
constexpr char kEpoch[] = "epoch";
constexpr char kChangeStamp[] = "change_stamp";

void PutNumber(std::vector<std::uint8_t>& record, std::uint32_t number) {
  if (record.size() < 6) return;
  for (std::size_t i = 0; i < 4; ++i) record[2 + i] = static_cast<std::uint8_t>(number >> (8 * i));
}

}  // namespace

std::filesystem::path IpmiFolder(const std::filesystem::path& root) { return root / "ipmi"; }

SelIndex::SelIndex(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(IpmiFolder(root), ec);
  db_ = sim::OpenSqliteStore(IpmiFolder(root) / "sel-index.db", kSchema, kOwner);
}

SelIndex::~SelIndex() { sqlite3_close(db_); }

SelIndex::Transaction::Transaction(SelIndex& index) : index_(index) {
  if (sqlite3_exec(index_.db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sim::FailSqlite(index_.db_, kOwner, "begin");
  }
}

SelIndex::Transaction::~Transaction() {
  if (!done_) sqlite3_exec(index_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SelIndex::Transaction::Commit() {
  if (sqlite3_exec(index_.db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sim::FailSqlite(index_.db_, kOwner, "commit");
  }
  done_ = true;
}

std::optional<std::int64_t> SelIndex::Setting(std::string_view key) {
  return sim::ReadSqliteSetting(db_, kOwner, key);
}

void SelIndex::PutSetting(std::string_view key, std::int64_t value) {
  sim::WriteSqliteSetting(db_, kOwner, key, value);
}

std::uint32_t SelIndex::NextNumber() {
  const auto next = static_cast<std::uint32_t>(Setting(kNextNumber).value_or(1));
  PutSetting(kNextNumber, static_cast<std::int64_t>(next) + 1);
  return next;
}

void SelIndex::InsertRow(std::uint32_t number, bool local, std::uint16_t sel_id,
                         const SelBytes& bytes, const std::vector<std::uint8_t>& record) {
  sim::SqlStatement insert(
      db_,
      "INSERT INTO records (number, local, epoch, sel_id, sel, record, present)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1)",
      kOwner);
  insert.Bind(1, static_cast<std::int64_t>(number))
      .Bind(2, std::int64_t{local ? 1 : 0})
      .Bind(3, Setting(kEpoch).value_or(0))
      .Bind(4, static_cast<std::int64_t>(sel_id))
      .Bind(5, std::span<const std::uint8_t>(bytes))
      .Bind(6, std::span<const std::uint8_t>(record));
  insert.Step();
}

std::vector<IndexedSel> SelIndex::PresentSel() {
  sim::SqlStatement select(db_,
                           "SELECT number, sel_id, sel FROM records"
                           " WHERE present = 1 AND local = 0 AND epoch = ?1 ORDER BY number",
                           kOwner);
  select.Bind(1, Setting(kEpoch).value_or(0));
  std::vector<IndexedSel> rows;
  while (select.Step()) {
    IndexedSel row;
    row.number = static_cast<std::uint32_t>(select.Int(0));
    row.sel_id = static_cast<std::uint16_t>(select.Int(1));
    const auto blob = select.Blob(2);
    std::copy_n(blob.begin(), std::min(blob.size(), kSelRecordSize), row.bytes.begin());
    rows.push_back(row);
  }
  return rows;
}

std::uint32_t SelIndex::AppendLocal(std::span<const std::uint8_t> record) {
  const std::uint32_t number = NextNumber();
  std::vector<std::uint8_t> copy(record.begin(), record.end());
  PutNumber(copy, number);
  InsertRow(number, /*local=*/true, 0, SelBytes{}, copy);
  return number;
}

void SelIndex::Hide(std::uint32_t number) {
  sim::SqlStatement hide(db_, "UPDATE records SET present = 0 WHERE number = ?1", kOwner);
  hide.Bind(1, static_cast<std::int64_t>(number));
  hide.Step();
}

void SelIndex::HideAll() {
  sim::SqlStatement hide(db_, "UPDATE records SET present = 0 WHERE present = 1", kOwner);
  hide.Step();
  PutSetting(kEpoch, Setting(kEpoch).value_or(0) + 1);
}

std::optional<IndexedRecord> SelIndex::ReadAtOrAfter(std::uint32_t number) {
  sim::SqlStatement select(db_,
                           "SELECT number, record FROM records WHERE present = 1 AND number >= ?1"
                           " ORDER BY number LIMIT 1",
                           kOwner);
  select.Bind(1, static_cast<std::int64_t>(number));
  if (!select.Step()) return std::nullopt;
  return IndexedRecord{static_cast<std::uint32_t>(select.Int(0)), select.Blob(1)};
}

bool SelIndex::Replace(std::uint32_t number, std::span<const std::uint8_t> record) {
  std::vector<std::uint8_t> copy(record.begin(), record.end());
  PutNumber(copy, number);
  sim::SqlStatement update(db_, "UPDATE records SET record = ?2 WHERE number = ?1 AND present = 1",
                           kOwner);
  update.Bind(1, static_cast<std::int64_t>(number)).Bind(2, std::span<const std::uint8_t>(copy));
  update.Step();
  return update.Changes() > 0;
}

std::uint32_t SelIndex::ShownCount() {
  sim::SqlStatement count(db_, "SELECT COUNT(*) FROM records WHERE present = 1", kOwner);
  count.Step();
  return static_cast<std::uint32_t>(count.Int(0));
}

std::uint32_t SelIndex::ChangeStamp() {
  return static_cast<std::uint32_t>(Setting(kChangeStamp).value_or(1));
}

void SelIndex::BumpChangeStamp() {
  std::uint32_t next = ChangeStamp() + 1;
  if (next == 0xFFFFFFFFu || next == 0) next = 1;  // never the reader's "not read yet"
  PutSetting(kChangeStamp, next);
}

}  // namespace zx::ipmi
