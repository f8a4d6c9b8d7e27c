// The IPMI platform's own store under the state root,
// <root>/ipmi/sel-index.db (SQLite, WAL): the management-log records made
// from the controller's event log, by record number.
//
// SEL record IDs are 16 bits and start again after a clear; record numbers
// here are handed out once, in ascending order, and never again, so a
// restart, a clear or a controller that lost its log never renumbers an
// entry and never shows one twice. A row stays in the index after its SEL
// record is gone (present = 0): nothing is ever forgotten, only hidden.
// Rows of kind "local" are records the module added itself (the marker of a
// clear) and records whose repaired state the module wrote; SEL records
// cannot change on the controller, so the store keeps the record as served.
//
// Every operation runs in the caller's transaction (Begin/Commit) or one of
// its own; several processes on one root share the store safely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipmi/ipmi_connection.h"

struct sqlite3;

namespace zx::ipmi {

std::filesystem::path IpmiFolder(const std::filesystem::path& root);

struct IndexedRecord {
  std::uint32_t number = 0;
  std::vector<std::uint8_t> record;
};

struct IndexedSel {
  std::uint32_t number = 0;
  std::uint16_t sel_id = 0;
  SelBytes bytes{};
};

class SelIndex {
 public:
  explicit SelIndex(const std::filesystem::path& root);
  SelIndex(const SelIndex&) = delete;
  SelIndex& operator=(const SelIndex&) = delete;
  ~SelIndex();

  // BEGIN IMMEDIATE ... COMMIT; a transaction not committed rolls back.
  class Transaction {
   public:
    explicit Transaction(SelIndex& index);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void Commit();

   private:
    SelIndex& index_;
    bool done_ = false;
  };

  std::optional<std::int64_t> Setting(std::string_view key);
  void PutSetting(std::string_view key, std::int64_t value);

  // The present SEL rows of the current epoch, in number order.
  std::vector<IndexedSel> PresentSel();
  // A new row with the next number; `make` builds the record for it.
  template <typename Make>
  std::uint32_t AppendSel(std::uint16_t sel_id, const SelBytes& bytes, Make make) {
    const std::uint32_t number = NextNumber();
    InsertRow(number, /*local=*/false, sel_id, bytes, make(number));
    return number;
  }
  std::uint32_t AppendLocal(std::span<const std::uint8_t> record_with_number_placeholder);
  void Hide(std::uint32_t number);
  // Hides every row (a clear).
  void HideAll();

  // The first shown record numbered `number` or above.
  std::optional<IndexedRecord> ReadAtOrAfter(std::uint32_t number);
  // Replaces the record served under `number`; false when none is shown.
  bool Replace(std::uint32_t number, std::span<const std::uint8_t> record);
  std::uint32_t ShownCount();

  // Advanced on every change of what is shown.
  std::uint32_t ChangeStamp();
  void BumpChangeStamp();

 private:
  std::uint32_t NextNumber();
  void InsertRow(std::uint32_t number, bool local, std::uint16_t sel_id, const SelBytes& bytes,
                 const std::vector<std::uint8_t>& record);
  sqlite3* db_ = nullptr;
};

}  // namespace zx::ipmi
