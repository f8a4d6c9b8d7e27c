#include "ipmi/ipmi_platform.h"

#include <freeipmi/freeipmi.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "ipmi/ipmi_health_device.h"
#include "ipmi/sel_record.h"
#include "sim/platform_data.h"
#include "sim/platform_services.h"

namespace zx::ipmi {
namespace {

constexpr char kSelAdd[] = "sel_add";
constexpr char kSelErase[] = "sel_erase";
constexpr char kSelEntries[] = "sel_entries";
constexpr char kSelRoom[] = "sel_room";
constexpr char kTailId[] = "tail_id";
constexpr char kTailNext[] = "tail_next";
constexpr char kUidState[] = "uid_state";

constexpr wchar_t kLogEventCounter[] = L"ZX_IndicationToLogEvent";
constexpr wchar_t kLightChangeCounter[] = L"ZX_UIDStateChangeEvent";

// The timed identify a "blinking" request asks for, in seconds.
constexpr std::uint8_t kBlinkSeconds = 15;
// A walk never follows more links than a 16-bit log can hold.
constexpr int kMaxWalk = 0x10000;

std::uint16_t GroupStatusOf(SensorState state) {
  switch (state) {
    case SensorState::kNominal:
      return 2;  // OK
    case SensorState::kWarning:
      return 3;  // Degraded
    case SensorState::kCritical:
      return 6;  // Error
    default:
      return 0;  // Unknown
  }
}

int Rank(std::uint16_t status) {
  switch (status) {
    case 2:
      return 0;
    case 0:
      return 1;
    case 3:
      return 2;
    default:
      return 3;
  }
}

void Advance(const wchar_t* counter) {
  try {
    sim::AdvanceChangeCounter(counter);
  } catch (const std::exception&) {
    // The next change tries again; the module re-reads on its own once its
    // list is invalidated.
  }
}

}  // namespace

std::string CollectionNameOf(std::uint8_t sensor_type) {
  switch (sensor_type) {
    case IPMI_SENSOR_TYPE_TEMPERATURE:
      return "Temperatures";
    case IPMI_SENSOR_TYPE_VOLTAGE:
      return "Voltages";
    case IPMI_SENSOR_TYPE_CURRENT:
      return "Currents";
    case IPMI_SENSOR_TYPE_FAN:
      return "Fans";
    case IPMI_SENSOR_TYPE_PROCESSOR:
      return "Processors";
    case IPMI_SENSOR_TYPE_POWER_SUPPLY:
      return "Power Supplies";
    case IPMI_SENSOR_TYPE_POWER_UNIT:
      return "Power Units";
    case IPMI_SENSOR_TYPE_MEMORY:
      return "Memory";
    case IPMI_SENSOR_TYPE_DRIVE_SLOT:
      return "Drives";
    default: {
      const char* text = ipmi_get_sensor_type_string(sensor_type);
      return text != nullptr ? std::string(text) : "Sensor type " + std::to_string(sensor_type);
    }
  }
}

IpmiPlatform::IpmiPlatform(std::filesystem::path root, hostplatform::IpmiSettings settings,
                           std::shared_ptr<hostplatform::PlatformBackend> local)
    : root_(std::move(root)),
      settings_(std::move(settings)),
      local_(std::move(local)),
      connection_(settings_, IpmiFolder(root_) / "sdr-cache"),
      index_(root_) {}

IpmiPlatform::~IpmiPlatform() {
  {
    std::lock_guard lock(agent_mutex_);
    agent_stop_ = true;
  }
  agent_wake_.notify_all();
  if (agent_.joinable()) agent_.join();
}

// --- the management log -------------------------------------------------------------

const Sensor* IpmiPlatform::SensorFor(const SelBytes& sel) {
  if (sel[2] != kSelSystemEventRecord) return nullptr;
  const std::vector<Sensor>* sensors = nullptr;
  try {
    sensors = &connection_.Sensors();
  } catch (const IpmiError&) {
    // A controller without a usable SDR repository: the records carry no
    // names, the events are still shown.
    return nullptr;
  }
  for (const Sensor& sensor : *sensors) {
    if (sensor.owner_id == sel[7] && sensor.number == sel[11]) return &sensor;
  }
  return nullptr;
}

void IpmiPlatform::WalkLocked(std::uint16_t first, bool match_existing) {
  std::map<std::pair<std::uint16_t, SelBytes>, std::uint32_t> existing;
  if (match_existing) {
    for (const IndexedSel& row : index_.PresentSel())
      existing[{row.sel_id, row.bytes}] = row.number;
  }
  std::set<std::uint32_t> seen;
  bool changed = false;
  std::uint16_t id = first;
  for (int step = 0; step < kMaxWalk; ++step) {
    const SelEntry entry = connection_.GetSelEntry(id);
    const auto found = existing.find({entry.id(), entry.bytes});
    if (found != existing.end()) {
      seen.insert(found->second);
    } else {
      const Sensor* sensor = SensorFor(entry.bytes);
      const std::uint8_t severity =
          EventSeverity(entry.bytes, connection_.InterpretSelRecord(entry.bytes));
      index_.AppendSel(entry.id(), entry.bytes, [&](std::uint32_t number) {
        return BuildLogRecord(number, entry.bytes, sensor, severity);
      });
      changed = true;
    }
    index_.PutSetting(kTailId, entry.id());
    index_.PutSetting(kTailNext, entry.next_id);
    if (walk_observer_) walk_observer_(entry.id());
    if (entry.next_id == kSelLastRecord || entry.next_id == entry.id()) break;
    id = entry.next_id;
  }
  if (first == kSelFirstRecord && match_existing) {
    for (const auto& [key, number] : existing) {
      if (!seen.count(number)) {
        index_.Hide(number);
        changed = true;
      }
    }
  }
  if (changed) index_.BumpChangeStamp();
}

void IpmiPlatform::SyncLocked(const SelInfo& info) {
  const auto add = index_.Setting(kSelAdd);
  const auto erase = index_.Setting(kSelErase);
  const auto entries = index_.Setting(kSelEntries);
  index_.PutSetting(kSelRoom, info.free_bytes / static_cast<int>(kSelRecordSize));
  if (add == info.last_add && erase == info.last_erase && entries == info.entries) return;

  const bool erased = erase.has_value() && *erase != info.last_erase;
  if (erased) {
    // Cleared since the last look (by someone else, or the controller
    // restarted with an empty log): what we showed of it is gone; our own
    // records stay, and whatever the log holds now is new.
    for (const IndexedSel& row : index_.PresentSel()) index_.Hide(row.number);
    index_.BumpChangeStamp();
  }
  if (info.entries == 0) {
    if (!erased) {
      for (const IndexedSel& row : index_.PresentSel()) index_.Hide(row.number);
      index_.BumpChangeStamp();
    }
    index_.PutSetting(kTailId, -1);
  } else if (erased || !entries || info.entries < *entries ||
             index_.Setting(kTailId).value_or(-1) < 0) {
    WalkLocked(kSelFirstRecord, /*match_existing=*/!erased);
  } else {
    // Only additions: continue after the last record read.
    const auto tail = static_cast<std::uint16_t>(*index_.Setting(kTailId));
    auto next = static_cast<std::uint16_t>(index_.Setting(kTailNext).value_or(kSelLastRecord));
    if (next == kSelLastRecord) {
      try {
        const SelEntry again = connection_.GetSelEntry(tail);
        // The record read last must still be the one we filed: a controller
        // may hand a deleted record's ID to a new record.
        const auto rows = index_.PresentSel();
        const bool same =
            !rows.empty() && rows.back().sel_id == tail && rows.back().bytes == again.bytes;
        next = same ? again.next_id : kSelLastRecord;
      } catch (const IpmiCompletionError&) {
        // The last record read is gone (deleted): walk the log again.
        next = kSelLastRecord;
      }
    }
    bool walked = false;
    if (next != kSelLastRecord) {
      try {
        WalkLocked(next, /*match_existing=*/true);
        walked = true;
      } catch (const IpmiCompletionError&) {
        // The chain changed under us (a record deleted): walk it whole.
      }
    }
    // Records deleted in the middle leave the count short of what we show:
    // then the whole log is compared again.
    if (walked && index_.PresentSel().size() != info.entries) walked = false;
    if (!walked) WalkLocked(kSelFirstRecord, /*match_existing=*/true);
  }
  index_.PutSetting(kSelAdd, info.last_add);
  index_.PutSetting(kSelErase, info.last_erase);
  index_.PutSetting(kSelEntries, info.entries);
}

void IpmiPlatform::SetWalkObserverForTesting(std::function<void(std::uint16_t)> observer) {
  std::lock_guard lock(mutex_);
  walk_observer_ = std::move(observer);
}

LogStateReply IpmiPlatform::SyncLog() {
  std::lock_guard lock(mutex_);
  const SelInfo info = connection_.GetSelInfo();
  SelIndex::Transaction transaction(index_);
  try {
    SyncLocked(info);
  } catch (...) {
    // Keep every record read before the controller failed.
    transaction.Commit();
    throw;
  }
  LogStateReply reply;
  reply.record_count = index_.ShownCount();
  reply.change_stamp = index_.ChangeStamp();
  reply.room = static_cast<std::uint32_t>(index_.Setting(kSelRoom).value_or(0));
  transaction.Commit();
  return reply;
}

std::optional<IndexedRecord> IpmiPlatform::ReadRecord(std::uint32_t number) {
  std::lock_guard lock(mutex_);
  return index_.ReadAtOrAfter(number);
}

std::uint32_t IpmiPlatform::AddRecord(std::span<const std::uint8_t> record) {
  std::lock_guard lock(mutex_);
  SelIndex::Transaction transaction(index_);
  const std::uint32_t number = index_.AppendLocal(record);
  index_.BumpChangeStamp();
  transaction.Commit();
  return number;
}

bool IpmiPlatform::UpdateRecord(std::uint32_t number, std::span<const std::uint8_t> record) {
  std::lock_guard lock(mutex_);
  SelIndex::Transaction transaction(index_);
  const bool replaced = index_.Replace(number, record);
  if (replaced) index_.BumpChangeStamp();
  transaction.Commit();
  // Other processes on the root (a service's log cache) read the log again.
  if (replaced) Advance(kLogEventCounter);
  return replaced;
}

void IpmiPlatform::ClearLog() {
  std::lock_guard lock(mutex_);
  connection_.ClearSel();
  const SelInfo info = connection_.GetSelInfo();
  SelIndex::Transaction transaction(index_);
  index_.HideAll();
  index_.PutSetting(kTailId, -1);
  index_.PutSetting(kSelAdd, info.last_add);
  index_.PutSetting(kSelErase, info.last_erase);
  index_.PutSetting(kSelEntries, info.entries);
  index_.BumpChangeStamp();
  transaction.Commit();
  Advance(kLogEventCounter);
}

// --- collections, light, tables -----------------------------------------------------

std::vector<hostplatform::HostedCollection> IpmiPlatform::ReadCollectionsLocked() {
  std::map<std::string, std::optional<std::uint16_t>> worst;
  for (const Sensor& sensor : connection_.Sensors()) {
    if (sensor.record.size() > 3 && sensor.record[3] == IPMI_SDR_FORMAT_EVENT_ONLY_RECORD) continue;
    const std::string name = CollectionNameOf(sensor.type);
    auto& slot = worst[name];
    const SensorState state = connection_.ReadSensorState(sensor);
    if (state == SensorState::kUnreadable) continue;
    const std::uint16_t status = GroupStatusOf(state);
    if (!slot || Rank(status) > Rank(*slot)) slot = status;
  }
  std::vector<hostplatform::HostedCollection> collections;
  for (const auto& [name, status] : worst) {
    hostplatform::HostedCollection collection;
    collection.name = name;
    collection.group_status = std::vector<std::uint16_t>{status.value_or(0)};
    collections.push_back(std::move(collection));
  }
  return collections;
}

std::vector<hostplatform::HostedCollection> IpmiPlatform::Collections() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (collections_valid_ &&
      now - collections_read_ < std::chrono::milliseconds(settings_.poll_ms)) {
    return collections_;
  }
  try {
    collections_ = ReadCollectionsLocked();
    collections_valid_ = true;
    collections_read_ = now;
  } catch (const IpmiError&) {
    if (!collections_valid_) throw;
    // The controller stopped answering: the collections are still known but
    // their objects cannot be read.
    auto offline = collections_;
    for (auto& collection : offline) collection.offline = true;
    return offline;
  }
  return collections_;
}

std::uint8_t IpmiPlatform::UidLightState() {
  std::lock_guard lock(mutex_);
  if (const auto state = connection_.GetIdentifyState()) {
    switch (*state) {
      case IdentifyState::kOff:
        return hostplatform::kUidLightOff;
      case IdentifyState::kTimedOn:
        return hostplatform::kUidLightBlinking;
      case IdentifyState::kIndefiniteOn:
        return hostplatform::kUidLightOn;
    }
  }
  // The controller does not report the state: the last one switched here.
  return static_cast<std::uint8_t>(index_.Setting(kUidState).value_or(hostplatform::kUidLightOff));
}

void IpmiPlatform::SetUidLightState(std::uint8_t state) {
  {
    std::lock_guard lock(mutex_);
    switch (state) {
      case hostplatform::kUidLightOn:
        connection_.ChassisIdentify(0, /*force=*/true);
        break;
      case hostplatform::kUidLightOff:
        connection_.ChassisIdentify(0, /*force=*/false);
        break;
      case hostplatform::kUidLightBlinking:
        connection_.ChassisIdentify(kBlinkSeconds, /*force=*/false);
        break;
      default:
        return;  // a state the light cannot show leaves it as it is
    }
    index_.PutSetting(kUidState, state);
  }
  Advance(kLightChangeCounter);
}

std::optional<hostplatform::SmbiosTables> IpmiPlatform::Smbios(std::string& error) {
  // The root's tables: the host's own when the root says so (as the host
  // set-up does), else the image kept in the root.
  auto image = sim::CurrentSmbios(root_, error);
  if (!image) return std::nullopt;
  return hostplatform::SmbiosTables{image->major, image->minor, std::move(image->table)};
}

std::shared_ptr<zx::platform::DeviceBackend> IpmiPlatform::OpenHealthDevice() {
  auto self = shared_from_this();
  return MakeIndexHealthDevice(self, [self]() {
    std::string error;
    return self->Smbios(error);
  });
}

std::uint64_t IpmiPlatform::RequestCount() {
  std::lock_guard lock(mutex_);
  return connection_.RequestCount();
}

// --- the change agent -----------------------------------------------------------------

void IpmiPlatform::StartChangeAgent() {
  std::lock_guard lock(agent_mutex_);
  if (agent_.joinable() || agent_stop_) return;
  agent_ = std::thread([this] { AgentLoop(); });
}

void IpmiPlatform::AgentLoop() {
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>> seen_log;
  std::optional<std::vector<std::optional<std::vector<std::uint16_t>>>> seen_collections;
  std::optional<std::uint8_t> seen_light;
  for (;;) {
    bool log_changed = false;
    bool light_changed = false;
    try {
      std::lock_guard lock(mutex_);
      const SelInfo info = connection_.GetSelInfo();
      const auto now = std::make_tuple(info.last_add, info.last_erase, info.entries);
      if (!seen_log) {
        // Changes made while no agent watched count as well.
        seen_log =
            std::make_tuple(static_cast<std::uint32_t>(index_.Setting(kSelAdd).value_or(-1)),
                            static_cast<std::uint32_t>(index_.Setting(kSelErase).value_or(-1)),
                            static_cast<std::uint16_t>(index_.Setting(kSelEntries).value_or(-1)));
      }
      log_changed = now != *seen_log;
      seen_log = now;

      auto collections = ReadCollectionsLocked();
      std::vector<std::optional<std::vector<std::uint16_t>>> states;
      states.reserve(collections.size());
      for (const auto& collection : collections) states.push_back(collection.group_status);
      if (seen_collections && *seen_collections != states) log_changed = true;
      seen_collections = std::move(states);
      collections_ = std::move(collections);
      collections_valid_ = true;
      collections_read_ = std::chrono::steady_clock::now();

      if (const auto identify = connection_.GetIdentifyState()) {
        const auto light = static_cast<std::uint8_t>(*identify);
        light_changed = seen_light && *seen_light != light;
        seen_light = light;
      }
    } catch (const std::exception&) {
      // The controller is not answering: look again next round.
    }
    if (log_changed) Advance(kLogEventCounter);
    if (light_changed) Advance(kLightChangeCounter);
    std::unique_lock lock(agent_mutex_);
    if (agent_wake_.wait_for(lock, std::chrono::milliseconds(settings_.poll_ms),
                             [this] { return agent_stop_; })) {
      return;
    }
  }
}

}  // namespace zx::ipmi
