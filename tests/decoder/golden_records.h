// The records whose descriptions tests/decoder/golden_descriptions.txt pins:
// the benchmark's mixed corpus, then a sweep over every class and code with
// data of several shapes (every enclosure kind with and without a chassis
// number, the 255 "not known" values, strings that end early, run to the end
// of the data or hold bytes that are not printable, and pseudo-random bytes
// from a fixed seed), and IPMI SEL entries of every sensor type and event
// type.
//
// The file holds one line for each record of the corpus, and for each other
// record whose text no earlier record of its class and code printed and that
// its family described (the generic text of the rest is the dispatcher's and
// pinned by its own tests): class, code, shape, result and the escaped text.
// Its last line is a digest over the lines of all records, so that a change
// to a text the file does not list still shows.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bench/decoder_corpus.h"
#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/mgmtlog/event_text.h"
#include "zxwmisys/mgmtlog/ipmi_event_record.h"

namespace zx::mgmtlog::golden {

struct GoldenRecord {
  WORD event_class;
  WORD code;
  std::string shape;  // where the data came from, for the reader of a difference
  std::array<BYTE, kEventDataSize> data{};
};

// A 32-bit xorshift generator: the same bytes on every platform.
class Bytes {
 public:
  explicit Bytes(std::uint32_t seed) : state_(seed != 0 ? seed : 1) {}
  BYTE Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<BYTE>(state_ >> 24);
  }

 private:
  std::uint32_t state_;
};

inline void PutString(std::array<BYTE, kEventDataSize>& data, std::size_t& at,
                      const std::string& text) {
  for (char c : text) {
    if (at < data.size()) data[at++] = static_cast<BYTE>(c);
  }
  if (at < data.size()) data[at++] = 0;
}

// Data shapes for one class and code of the server's own families.
inline void AddShapes(std::vector<GoldenRecord>& out, WORD event_class, WORD code) {
  auto add = [&](const std::string& shape, const std::array<BYTE, kEventDataSize>& data) {
    out.push_back({event_class, code, shape, data});
  };
  add("zeros", {});
  std::array<BYTE, kEventDataSize> ones{};
  ones.fill(0xFF);
  add("all-255", ones);
  // Every enclosure kind, with chassis number 0 and 3; small numbers, then
  // the strings a family reads at one offset or another.
  for (BYTE kind = 1; kind <= 5; ++kind) {
    for (BYTE chassis : {BYTE{0}, BYTE{3}}) {
      std::array<BYTE, kEventDataSize> d{};
      const BYTE fixed[] = {kind, chassis, 0x2A, 2, 7, 41, 1, 9, 4, 6};
      std::size_t at = 0;
      for (BYTE b : fixed) d[at++] = b;
      PutString(d, at, "Cab 7");
      PutString(d, at, "note");
      PutString(d, at, "SN-X");
      add("kind " + std::to_string(kind) + " chassis " + std::to_string(chassis), d);
      // The same with names in every string position from byte 3 on.
      std::array<BYTE, kEventDataSize> s = d;
      std::size_t pos = 3;
      PutString(s, pos, "CZ3217ABCDEFGHIJKLM");
      PutString(s, pos, "  Bay   Z ");
      add("kind " + std::to_string(kind) + " chassis " + std::to_string(chassis) + " names", s);
    }
  }
  // Pseudo-random data: bytes from a small alphabet (so strings end early,
  // and unit numbers and kinds take their edge values), and bytes of any value.
  constexpr BYTE kAlphabet[] = {0, 1, 2, 3, 4, 5, 9, 13, 14, 0x7F, 0x80, 0xFF, 'A', 'z', ' ', '7'};
  Bytes bytes(event_class * 65599u + code * 257u + 1u);
  for (int variant = 0; variant < 4; ++variant) {
    std::array<BYTE, kEventDataSize> d{};
    for (BYTE& b : d) b = kAlphabet[bytes.Next() & 0x0F];
    add("alphabet " + std::to_string(variant), d);
  }
  std::array<BYTE, kEventDataSize> r{};
  for (BYTE& b : r) b = bytes.Next();
  add("random", r);
}

// An IPMI SEL entry of one record type, sensor type and event type.
inline GoldenRecord IpmiRecord(BYTE record_type, BYTE sensor_type, BYTE event_type,
                               std::uint32_t seed) {
  GoldenRecord r{kIpmiSelEventClass, record_type, {}, {}};
  Bytes bytes(seed);
  for (std::size_t i = 0; i < kIpmiSelRecordSize; ++i) r.data[i] = bytes.Next();
  r.data[2] = record_type;
  r.data[10] = sensor_type;
  r.data[12] = event_type;
  r.data[13] = bytes.Next();
  r.data[kIpmiFlagsOffset] = bytes.Next() & 0x03;
  std::size_t at = kIpmiSensorNameOffset;
  static const char* const kNames[] = {"", "CPU Temp", "Fan 1\x01", "PSU2 Status"};
  static const char* const kValues[] = {"", "85.00 degrees C", "3000 RPM", "12.10 Volts"};
  PutString(r.data, at, kNames[bytes.Next() & 3]);
  PutString(r.data, at, kValues[bytes.Next() & 3]);
  PutString(r.data, at, kValues[bytes.Next() & 3]);
  r.shape = "ipmi type " + std::to_string(sensor_type) + " event " + std::to_string(event_type) +
            " seed " + std::to_string(seed);
  return r;
}

inline std::vector<GoldenRecord> GoldenRecords() {
  std::vector<GoldenRecord> out;
  const std::vector<bench::CorpusEvent> corpus = bench::BuildCorpus(bench::DecoderCorpus());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    out.push_back(
        {corpus[i].event_class, corpus[i].code, "corpus " + std::to_string(i), corpus[i].data});
  }
  for (WORD event_class = 0; event_class <= 40; ++event_class) {
    for (WORD code = 0; code <= 64; ++code) AddShapes(out, event_class, code);
  }
  AddShapes(out, 37, 0xFF);
  std::uint32_t seed = 1;
  for (unsigned sensor_type = 0; sensor_type <= 0x2C; ++sensor_type) {
    for (BYTE event_type :
         {BYTE{0x01}, BYTE{0x03}, BYTE{0x07}, BYTE{0x0B}, BYTE{0x6F}, BYTE{0xEF}, BYTE{0x70}}) {
      out.push_back(
          IpmiRecord(kIpmiSystemEventRecord, static_cast<BYTE>(sensor_type), event_type, seed++));
    }
  }
  for (BYTE sensor_type : {BYTE{0xC0}, BYTE{0xFF}}) {
    out.push_back(IpmiRecord(kIpmiSystemEventRecord, sensor_type, 0x6F, seed++));
  }
  for (unsigned record_type : {0x00u, 0x01u, 0xC0u, 0xDFu, 0xE0u, 0xFFu}) {
    out.push_back(IpmiRecord(static_cast<BYTE>(record_type), 0x01, 0x01, seed++));
  }
  return out;
}

// The line of one record: bytes outside printable ASCII, the backslash and a
// blank at the end of the text as \xNN.
inline std::string GoldenLine(const GoldenRecord& r) {
  char buffer[kDescriptionSize];
  const int result = DescribeEvent(r.event_class, r.code, r.data.data(), buffer,
                                   static_cast<DWORD>(sizeof buffer));
  std::string line = std::to_string(r.event_class) + " " + std::to_string(r.code) + " [" + r.shape +
                     "] " + std::to_string(result) + " ";
  for (const char* p = buffer; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7F || c == '\\' || (c == ' ' && p[1] == '\0')) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      line += escaped;
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

// The lines of the file, as the decoder in hand prints them.
inline std::vector<std::string> GoldenFileLines() {
  std::vector<std::string> lines;
  std::set<std::tuple<WORD, WORD, std::string>> seen;
  std::uint64_t digest = 0xcbf29ce484222325u;  // FNV-1a, 64 bits
  const std::vector<GoldenRecord> records = GoldenRecords();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const GoldenRecord& r = records[i];
    const std::string line = GoldenLine(r);
    for (char c : line + "\n") {
      digest ^= static_cast<unsigned char>(c);
      digest *= 0x100000001b3u;
    }
    // The text and the result after the shape.
    const std::string text = line.substr(line.find("] ") + 2);
    const bool from_corpus = r.shape.rfind("corpus ", 0) == 0;
    const bool described = text.rfind("1 ", 0) == 0;
    if (from_corpus || (described && seen.insert({r.event_class, r.code, text}).second)) {
      lines.push_back(line);
    }
  }
  char last[64];
  std::snprintf(last, sizeof last, "digest %016llx over %zu records",
                static_cast<unsigned long long>(digest), records.size());
  lines.emplace_back(last);
  return lines;
}

}  // namespace zx::mgmtlog::golden
