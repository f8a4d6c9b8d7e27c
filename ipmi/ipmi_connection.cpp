#include "ipmi/ipmi_connection.h"

#include <freeipmi/freeipmi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace zx::ipmi {
namespace {

// A response object of one command template, freed on every path.
class Response {
 public:
  explicit Response(fiid_template_t tmpl) : obj_(fiid_obj_create(tmpl)) {
    if (obj_ == nullptr) throw IpmiError("out of memory for an IPMI response");
  }
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response() { fiid_obj_destroy(obj_); }
  fiid_obj_t get() const { return obj_; }
  std::uint64_t Field(const char* name) const {
    std::uint64_t value = 0;
    if (fiid_obj_get(obj_, name, &value) < 0) {
      throw IpmiError(std::string("the controller's answer lacks ") + name);
    }
    return value;
  }
  // Whether the controller set the field at all (optional bytes).
  bool Has(const char* name) const {
    std::uint64_t value = 0;
    return fiid_obj_get(obj_, name, &value) == 1;
  }

 private:
  fiid_obj_t obj_;
};

struct Workaround {
  const char* name;
  unsigned flag;
};
constexpr Workaround kWorkarounds[] = {
    {"authcap", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_AUTHENTICATION_CAPABILITIES},
    {"intel20", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_INTEL_2_0_SESSION},
    {"supermicro20", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_SUPERMICRO_2_0_SESSION},
    {"sun20", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_SUN_2_0_SESSION},
    {"opensesspriv", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE},
    {"integritycheckvalue", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NON_EMPTY_INTEGRITY_CHECK_VALUE},
    {"nochecksumcheck", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NO_CHECKSUM_CHECK},
};

constexpr std::uint8_t kCipherSuite = 3;  // RAKP-HMAC-SHA1, HMAC-SHA1-96, AES-CBC-128
constexpr int kEraseWaitRounds = 50;
// The generic redundancy states (IPMI 2.0, table 42-2).
constexpr std::uint8_t kRedundancyReadingType = 0x0B;

// The interpretation library's verdict as a sensor state.
SensorState StateOfInterpretation(unsigned state) {
  switch (state) {
    case IPMI_INTERPRET_STATE_NOMINAL:
      return SensorState::kNominal;
    case IPMI_INTERPRET_STATE_WARNING:
      return SensorState::kWarning;
    case IPMI_INTERPRET_STATE_CRITICAL:
      return SensorState::kCritical;
    default:
      return SensorState::kUnknown;
  }
}

}  // namespace

unsigned WorkaroundFlags(const std::vector<std::string>& names) {
  unsigned flags = 0;
  for (const auto& name : names) {
    for (const auto& known : kWorkarounds) {
      if (name == known.name) flags |= known.flag;
    }
  }
  return flags;
}

IpmiConnection::IpmiConnection(hostplatform::IpmiSettings settings, std::filesystem::path sdr_cache)
    : settings_(std::move(settings)), sdr_cache_(std::move(sdr_cache)) {}

IpmiConnection::~IpmiConnection() {
  if (interpret_ != nullptr) ipmi_interpret_ctx_destroy(interpret_);
  if (sensor_read_ != nullptr) ipmi_sensor_read_ctx_destroy(sensor_read_);
  if (sdr_ != nullptr) ipmi_sdr_ctx_destroy(sdr_);
  Close();
  if (ctx_ != nullptr) ipmi_ctx_destroy(ctx_);
}

void IpmiConnection::Close() {
  if (sensor_read_ != nullptr) {
    ipmi_sensor_read_ctx_destroy(sensor_read_);
    sensor_read_ = nullptr;
  }
  if (ctx_ != nullptr && open_) ipmi_ctx_close(ctx_);
  open_ = false;
}

void IpmiConnection::Fail(const std::string& what) {
  std::string reason = ctx_ != nullptr ? ipmi_ctx_errormsg(ctx_) : "no session";
  bool session_lost = true;
  if (ctx_ != nullptr) {
    switch (ipmi_ctx_errnum(ctx_)) {
      case IPMI_ERR_BAD_COMPLETION_CODE:  // and the codes the library names itself:
      case IPMI_ERR_NOT_FOUND:
      case IPMI_ERR_BMC_BUSY:
      case IPMI_ERR_COMMAND_INVALID_OR_UNSUPPORTED:
      case IPMI_ERR_PRIVILEGE_LEVEL_INSUFFICIENT:
        session_lost = false;
        break;
      default:
        break;
    }
  }
  // A completion code leaves the session usable; anything else (time-out,
  // lost session) starts afresh at the next request.
  if (session_lost) {
    Close();
    throw IpmiError(what + ": " + reason);
  }
  throw IpmiCompletionError(what + ": " + reason);
}

void IpmiConnection::Open() {
  if (open_) return;
  if (ctx_ == nullptr) {
    ctx_ = ipmi_ctx_create();
    if (ctx_ == nullptr) throw IpmiError("cannot create an IPMI context");
  }
  int rc = 0;
  if (settings_.access == hostplatform::IpmiAccess::kInband) {
    // The kernel's IPMI driver (/dev/ipmi0).
    rc = ipmi_ctx_open_inband(ctx_, IPMI_DEVICE_OPENIPMI, 0, 0, 0, nullptr, 0, IPMI_FLAGS_DEFAULT);
  } else {
    std::string error;
    auto password = hostplatform::ReadSecretFile(settings_.password_file, error);
    if (!password) throw IpmiError("the controller's password: " + error);
    const std::string host = settings_.host + ":" + std::to_string(settings_.port);
    const unsigned session_timeout = settings_.timeout_ms;
    const unsigned retransmission = std::max(50u, std::min(1000u, session_timeout / 4));
    rc = ipmi_ctx_open_outofband_2_0(ctx_, host.c_str(), settings_.user.c_str(), password->c_str(),
                                     nullptr, 0, IPMI_PRIVILEGE_LEVEL_ADMIN, kCipherSuite,
                                     session_timeout, retransmission,
                                     WorkaroundFlags(settings_.workarounds), IPMI_FLAGS_DEFAULT);
    std::fill(password->begin(), password->end(), '\0');
  }
  ++requests_;  // opening a session is one exchange of messages at least
  if (rc < 0) {
    const std::string reason = ipmi_ctx_errormsg(ctx_);
    throw IpmiError("cannot reach the management controller: " + reason);
  }
  open_ = true;
}

SelInfo IpmiConnection::GetSelInfo() {
  Open();
  Response rs(tmpl_cmd_get_sel_info_rs);
  ++requests_;
  if (ipmi_cmd_get_sel_info(ctx_, rs.get()) < 0) Fail("Get SEL Info");
  SelInfo info;
  info.entries = static_cast<std::uint16_t>(rs.Field("entries"));
  info.free_bytes = static_cast<std::uint16_t>(rs.Field("free_space"));
  info.last_add = static_cast<std::uint32_t>(rs.Field("most_recent_addition_timestamp"));
  info.last_erase = static_cast<std::uint32_t>(rs.Field("most_recent_erase_timestamp"));
  return info;
}

std::uint16_t IpmiConnection::ReserveSel() {
  Open();
  Response rs(tmpl_cmd_reserve_sel_rs);
  ++requests_;
  if (ipmi_cmd_reserve_sel(ctx_, rs.get()) < 0) Fail("Reserve SEL");
  return static_cast<std::uint16_t>(rs.Field("reservation_id"));
}

SelEntry IpmiConnection::GetSelEntry(std::uint16_t id) {
  Open();
  Response rs(tmpl_cmd_get_sel_entry_rs);
  ++requests_;
  // A whole record needs no reservation (IPMI 2.0, 31.5).
  if (ipmi_cmd_get_sel_entry(ctx_, 0, id, 0, IPMI_SEL_READ_ENTIRE_RECORD_BYTES_TO_READ, rs.get()) <
      0) {
    Fail("Get SEL Entry " + std::to_string(id));
  }
  SelEntry entry;
  entry.next_id = static_cast<std::uint16_t>(rs.Field("next_record_id"));
  std::uint8_t data[64] = {};
  const int length = fiid_obj_get_data(rs.get(), "record_data", data, sizeof data);
  if (length < static_cast<int>(kSelRecordSize)) {
    throw IpmiError("Get SEL Entry " + std::to_string(id) + ": a record of " +
                    std::to_string(length) + " bytes");
  }
  std::copy_n(data, kSelRecordSize, entry.bytes.begin());
  return entry;
}

void IpmiConnection::ClearSel() {
  const std::uint16_t reservation = ReserveSel();
  Response rs(tmpl_cmd_clear_sel_rs);
  ++requests_;
  if (ipmi_cmd_clear_sel(ctx_, reservation, IPMI_SEL_CLEAR_OPERATION_INITIATE_ERASE, rs.get()) <
      0) {
    Fail("Clear SEL");
  }
  for (int round = 0; round < kEraseWaitRounds; ++round) {
    if (rs.Field("erasure_progress") == IPMI_SEL_CLEAR_ERASE_COMPLETED) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++requests_;
    if (ipmi_cmd_clear_sel(ctx_, reservation, IPMI_SEL_CLEAR_OPERATION_GET_ERASURE_STATUS,
                           rs.get()) < 0) {
      Fail("Clear SEL (erasure status)");
    }
  }
  throw IpmiError("Clear SEL: the controller did not finish erasing");
}

std::optional<IdentifyState> IpmiConnection::GetIdentifyState() {
  Open();
  Response rs(tmpl_cmd_get_chassis_status_rs);
  ++requests_;
  if (ipmi_cmd_get_chassis_status(ctx_, rs.get()) < 0) Fail("Get Chassis Status");
  if (!rs.Has("misc_chassis_state.chassis_identify_command_and_state_info_supported") ||
      rs.Field("misc_chassis_state.chassis_identify_command_and_state_info_supported") == 0) {
    return std::nullopt;
  }
  switch (rs.Field("misc_chassis_state.chassis_identify_state")) {
    case IPMI_CHASSIS_IDENTIFY_STATE_OFF:
      return IdentifyState::kOff;
    case IPMI_CHASSIS_IDENTIFY_STATE_TEMPORARY_ON:
      return IdentifyState::kTimedOn;
    case IPMI_CHASSIS_IDENTIFY_STATE_INDEFINITE_ON:
      return IdentifyState::kIndefiniteOn;
    default:
      return std::nullopt;
  }
}

void IpmiConnection::ChassisIdentify(std::uint8_t interval_seconds, bool force) {
  Open();
  // The reply is a completion code alone. Some controllers (the simulator
  // of the openipmi package among them) send bytes after it that the
  // library's reply template refuses, and the library then waits for a
  // reply until its time-out; the raw form reads the completion code and
  // nothing more.
  const std::uint8_t request[] = {
      IPMI_CMD_CHASSIS_IDENTIFY, interval_seconds,
      static_cast<std::uint8_t>(force ? IPMI_CHASSIS_FORCE_IDENTIFY_ON
                                      : IPMI_CHASSIS_FORCE_IDENTIFY_OFF)};
  std::uint8_t reply[64] = {};
  ++requests_;
  const int length = ipmi_cmd_raw(ctx_, IPMI_BMC_IPMB_LUN_BMC, IPMI_NET_FN_CHASSIS_RQ, request,
                                  sizeof request, reply, sizeof reply);
  if (length < 0) Fail("Chassis Identify");
  if (length < 2) throw IpmiError("Chassis Identify: a reply without a completion code");
  if (reply[1] != IPMI_COMP_CODE_COMMAND_SUCCESS) {
    char text[128] = {};
    if (ipmi_completion_code_strerror_r(IPMI_CMD_CHASSIS_IDENTIFY, IPMI_NET_FN_CHASSIS_RQ, reply[1],
                                        text, sizeof text) < 0) {
      std::snprintf(text, sizeof text, "completion code 0x%02X", reply[1]);
    }
    throw IpmiCompletionError(std::string("Chassis Identify: ") + text);
  }
}

void IpmiConnection::LoadSensors() {
  Open();
  if (sdr_ == nullptr) {
    sdr_ = ipmi_sdr_ctx_create();
    if (sdr_ == nullptr) throw IpmiError("cannot create an SDR context");
  }
  const std::string cache = sdr_cache_.string();
  ++requests_;  // the repository's info, compared with the cache's
  if (ipmi_sdr_cache_open(sdr_, ctx_, cache.c_str()) < 0) {
    const int errnum = ipmi_sdr_ctx_errnum(sdr_);
    if (errnum != IPMI_SDR_ERR_CACHE_READ_CACHE_DOES_NOT_EXIST &&
        errnum != IPMI_SDR_ERR_CACHE_OUT_OF_DATE && errnum != IPMI_SDR_ERR_CACHE_INVALID) {
      const std::string reason = ipmi_sdr_ctx_errormsg(sdr_);
      Close();
      throw IpmiError("the SDR cache: " + reason);
    }
    if (errnum != IPMI_SDR_ERR_CACHE_READ_CACHE_DOES_NOT_EXIST) {
      ipmi_sdr_cache_delete(sdr_, cache.c_str());
    }
    std::error_code ec;
    std::filesystem::create_directories(sdr_cache_.parent_path(), ec);
    auto count_record = [](uint8_t, uint16_t, unsigned, unsigned, uint16_t, void* data) {
      ++*static_cast<std::uint64_t*>(data);
    };
    ++requests_;  // reserve and repository info; each record counts in the callback
    if (ipmi_sdr_cache_create(sdr_, ctx_, cache.c_str(), IPMI_SDR_CACHE_CREATE_FLAGS_DEFAULT,
                              count_record, &requests_) < 0 ||
        ipmi_sdr_cache_open(sdr_, ctx_, cache.c_str()) < 0) {
      const std::string reason = ipmi_sdr_ctx_errormsg(sdr_);
      Close();
      throw IpmiError("reading the SDR repository: " + reason);
    }
  }
  sensors_.clear();
  std::uint16_t count = 0;
  ipmi_sdr_cache_record_count(sdr_, &count);
  for (std::uint16_t i = 0; i < count; ++i) {
    if (i == 0 ? ipmi_sdr_cache_first(sdr_) < 0 : ipmi_sdr_cache_next(sdr_) <= 0) break;
    std::uint8_t buffer[IPMI_SDR_MAX_RECORD_LENGTH];
    const int length = ipmi_sdr_cache_record_read(sdr_, buffer, sizeof buffer);
    if (length <= 0) continue;
    std::uint16_t record_id = 0;
    std::uint8_t record_type = 0;
    if (ipmi_sdr_parse_record_id_and_type(sdr_, buffer, static_cast<unsigned>(length), &record_id,
                                          &record_type) < 0) {
      continue;
    }
    if (record_type != IPMI_SDR_FORMAT_FULL_SENSOR_RECORD &&
        record_type != IPMI_SDR_FORMAT_COMPACT_SENSOR_RECORD &&
        record_type != IPMI_SDR_FORMAT_EVENT_ONLY_RECORD) {
      continue;
    }
    const auto len = static_cast<unsigned>(length);
    Sensor sensor;
    std::uint8_t owner_type = 0;
    char name[IPMI_SDR_MAX_ID_STRING_LENGTH + 1] = {};
    if (ipmi_sdr_parse_sensor_owner_id(sdr_, buffer, len, &owner_type, &sensor.owner_id) < 0 ||
        ipmi_sdr_parse_sensor_number(sdr_, buffer, len, &sensor.number) < 0 ||
        ipmi_sdr_parse_sensor_type(sdr_, buffer, len, &sensor.type) < 0 ||
        ipmi_sdr_parse_event_reading_type_code(sdr_, buffer, len, &sensor.event_reading_type) < 0) {
      continue;
    }
    // The owner id as a SEL generator id names it: slave address or software
    // id in bits 7-1, the id type in bit 0.
    sensor.owner_id = static_cast<std::uint8_t>((sensor.owner_id << 1) | (owner_type & 1));
    if (ipmi_sdr_parse_id_string(sdr_, buffer, len, name, sizeof name - 1) >= 0) {
      sensor.name = name;
    }
    if (record_type == IPMI_SDR_FORMAT_FULL_SENSOR_RECORD &&
        ipmi_sdr_parse_sensor_decoding_data(
            sdr_, buffer, len, &sensor.r_exponent, &sensor.b_exponent, &sensor.m, &sensor.b,
            &sensor.linearization, &sensor.analog_data_format) >= 0 &&
        IPMI_SDR_ANALOG_DATA_FORMAT_VALID(sensor.analog_data_format) &&
        IPMI_SDR_LINEARIZATION_IS_LINEAR(sensor.linearization)) {
      std::uint8_t percentage = 0, modifier = 0, rate = 0, base = 0, modifier_type = 0;
      char units[64] = {};
      if (ipmi_sdr_parse_sensor_units(sdr_, buffer, len, &percentage, &modifier, &rate, &base,
                                      &modifier_type) >= 0 &&
          ipmi_sensor_units_string(percentage, modifier, rate, base, modifier_type, units,
                                   sizeof units - 1, 0) >= 0) {
        sensor.units = units;
      }
      sensor.convertible = true;
    }
    sensor.record.assign(buffer, buffer + length);
    sensors_.push_back(std::move(sensor));
  }
  sensors_loaded_ = true;
}

const std::vector<Sensor>& IpmiConnection::Sensors() {
  if (!sensors_loaded_ || !open_) LoadSensors();
  return sensors_;
}

// The sensor and event interpretation rules, loaded once per connection.
void IpmiConnection::LoadInterpretationRules() {
  if (interpret_ != nullptr) return;
  interpret_ = ipmi_interpret_ctx_create();
  if (interpret_ == nullptr || ipmi_interpret_load_sensor_config(interpret_, nullptr) < 0 ||
      ipmi_interpret_load_sel_config(interpret_, nullptr) < 0) {
    throw IpmiError("cannot load the sensor and event interpretation rules");
  }
}

SensorState IpmiConnection::ReadSensorState(const Sensor& sensor) {
  Open();
  if (sensor_read_ == nullptr) {
    sensor_read_ = ipmi_sensor_read_ctx_create(ctx_);
    if (sensor_read_ == nullptr) throw IpmiError("cannot create a sensor-reading context");
  }
  LoadInterpretationRules();
  std::uint8_t raw = 0;
  double* reading = nullptr;
  std::uint16_t bitmask = 0;
  ++requests_;
  const int rc =
      ipmi_sensor_read(sensor_read_, sensor.record.data(),
                       static_cast<unsigned>(sensor.record.size()), 0, &raw, &reading, &bitmask);
  std::free(reading);
  if (rc < 0) {
    const int errnum = ipmi_sensor_read_ctx_errnum(sensor_read_);
    if (errnum == IPMI_SENSOR_READ_ERR_SENSOR_READING_UNAVAILABLE ||
        errnum == IPMI_SENSOR_READ_ERR_SENSOR_SCANNING_DISABLED ||
        errnum == IPMI_SENSOR_READ_ERR_SENSOR_NON_ANALOG ||
        errnum == IPMI_SENSOR_READ_ERR_SENSOR_NOT_OWNED_BY_BMC ||
        errnum == IPMI_SENSOR_READ_ERR_SENSOR_CANNOT_BE_BRIDGED ||
        errnum == IPMI_SENSOR_READ_ERR_SENSOR_IS_SYSTEM_SOFTWARE ||
        errnum == IPMI_SENSOR_READ_ERR_NODE_BUSY) {
      return SensorState::kUnreadable;
    }
    const std::string reason = ipmi_sensor_read_ctx_errormsg(sensor_read_);
    Close();
    throw IpmiError("reading sensor " + sensor.name + ": " + reason);
  }
  if (sensor.event_reading_type == kRedundancyReadingType) {
    // Lost or degraded redundancy degrades; too few units left is critical.
    constexpr std::uint16_t kInsufficient = 1u << 5;
    constexpr std::uint16_t kLostOrDegraded =
        (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 7);
    if ((bitmask & kInsufficient) != 0) return SensorState::kCritical;
    if ((bitmask & kLostOrDegraded) != 0) return SensorState::kWarning;
    return SensorState::kNominal;
  }
  if (sensor.event_reading_type == IPMI_EVENT_READING_TYPE_CODE_THRESHOLD) {
    // The threshold comparison bits (IPMI 2.0, 35.14): critical and
    // non-recoverable are critical, non-critical a warning, whatever the
    // sensor type.
    constexpr std::uint16_t kNonCritical = 0x01 | 0x08;
    constexpr std::uint16_t kCriticalOrWorse = 0x02 | 0x04 | 0x10 | 0x20;
    if ((bitmask & kCriticalOrWorse) != 0) return SensorState::kCritical;
    if ((bitmask & kNonCritical) != 0) return SensorState::kWarning;
    return SensorState::kNominal;
  }
  unsigned state = IPMI_INTERPRET_STATE_UNKNOWN;
  if (ipmi_interpret_sensor(interpret_, sensor.event_reading_type, sensor.type, bitmask, &state) <
      0) {
    return SensorState::kUnknown;
  }
  return StateOfInterpretation(state);
}

SensorState IpmiConnection::InterpretSelRecord(const SelBytes& record) {
  LoadInterpretationRules();
  unsigned state = IPMI_INTERPRET_STATE_UNKNOWN;
  if (ipmi_interpret_sel(interpret_, record.data(), static_cast<unsigned>(record.size()), &state) <
      0) {
    return SensorState::kUnknown;
  }
  return StateOfInterpretation(state);
}

}  // namespace zx::ipmi
