// The benchmark's corpus (see decoder_corpus.h). Each family adds its own
// records, as a log shows them: every kind, names, serial numbers, remarks.
#include "bench/decoder_corpus.h"

#include <cstddef>

namespace zx::bench {

std::span<const CorpusRecord> DecoderCorpus() {
  static const std::vector<CorpusRecord> kRecords = {
      // Dispatcher: classes 0, 1, 4, 13, 32, 33 and one without family.
      {0, 0, {}},
      {1, 3, {}},
      {4, 1, {2}},
      {13, 2, {}, {"Watchdog task 7 hung"}},
      {32, 1, {}, {"Old version: 2019-02-12, new version: 2023-11-04"}},
      {33, 1, {}, {"by administrator"}},
      {33, 2, {}, {"Replaced the fan in bay 4 after the overheating alert"}},
      {12, 1, {1, 0, 0, 3}},

      // Class 2, environment.
      {2, 1, {1, 0, 0, 3, 8, 41}, {""}},
      {2, 1, {1, 2, 0, 1, 15, 45}, {"Rack 7 Left"}},
      {2, 1, {2, 3, 0, 1, 5, 50}, {"Storage Cab A"}},
      {2, 1, {3, 255, 0, 2, 12, 60}, {""}},
      {2, 1, {4, 0x01, 0x2A, 1, 8, 40}, {"CZ3217ABCD"}},
      {2, 1, {5, 0x01, 0x2A, 1, 8, 40}, {""}},
      {2, 2, {1, 0, 0, 2, 3}, {""}},
      {2, 2, {2, 255, 0, 4, 7}, {""}},
      {2, 4, {1, 4, 0, 1, 1}, {""}},
      {2, 5, {4, 0xAB, 0xCD, 2, 14}, {"CZ3217ABCD"}},
      {2, 8, {3, 1, 0, 6, 6}, {"Cab 2", "replace within 24 hours"}},
      {2, 3, {1, 0}, {}},
      {2, 9, {2, 4, 0, 0, 0}, {"North", "door open"}},
      {2, 6, {5, 0x12, 0x34, 8}, {""}},
      {2, 7, {1, 0, 0, 0, 1}},
      {2, 10, {1, 0, 0, 3, 8, 41}, {"", "inlet sensor"}},
      {2, 11, {2, 3, 0, 4, 7, '1', 'E', 2}, {"", ""}},
      {2, 12, {3, 1, 0, 2, 3, '2', 'I', 1}, {"Rack A", "Bay Z"}},
      {2, 13, {2, 5, 0, 3, 2, 8, '1', 'E', 3}, {"", ""}},
      {2, 14, {4, 0x01, 0x2A, 1, 8, 40}, {"", "critical threshold 38C"}},

      // Class 11, power.
      {11, 1, {1, 0, 0, 2, 9}, {""}},
      {11, 1, {2, 4, 0, 255, 3}, {"Cab"}},
      {11, 19, {5, 0, 0, 6, 13}, {"PE1", "bank 2"}},
      {11, 2, {1, 255}},
      {11, 18, {1, 3, 0}, {"replace the battery"}},
      {11, 3, {1, 2, 0, 4, 1, 2}},
      {11, 4, {1, 2, 0, 1}, {"Lab"}},
      {11, 5, {4, 0, 0, 2}, {"CZ3217ABCD"}},
      {11, 6, {5, 0, 3, 2}, {""}},
      {11, 7, {1, 4, 0, 0, 0, 0}, {"Six"}},
      {11, 8, {4, 0, 1, 1, 5}, {""}},
      {11, 17, {1, 0, 0, 1, 1}, {"", "surge on feed A"}},
      {11, 9, {5, 0, 2, 2, 208}, {"P"}},
      {11, 10, {1, 0, 0, 1}, {""}},
      {11, 12, {3, 2, 0, 1, 0}, {"Box"}},
      {11, 15, {2, 4, 0}, {""}},
      {11, 20, {2, 1, 0, 2, '1', 'E', 4}, {"", ""}},
      {11, 21, {}},

      // Class 3, main memory.
      {3, 1, {0, 3}, {"SN 4D2A1F"}},
      {3, 2, {2, 255}, {""}},
      {3, 3, {2, 3, 1, 4, 1, 0, 0, 0, 0}, {"ABC123, DEF456"}},
      {3, 19, {4, 1, 1, 2, 1, 3, 1, 4, 1}, {"S1,S2,S3,S4"}},
      {3, 23, {2, 3, 1, 4, 1, 0, 0, 0, 0}, {" 8A1B , 8A1C "}},
      {3, 24, {1, 2, 1, 0, 0, 0, 0, 0, 0}, {""}},
      {3, 10, {1, 'B'}, {"XYZ"}},
      {3, 12, {0, 'C'}},
      {3, 4, {3, 1, 1}},
      {3, 7, {0, 0, 0x00, 0x10, 0, 0}},
      {3, 17, {2}},
      {3, 33, {1, 4}},
      {3, 18, {2, 5, 0, 1}, {"SN1", "SP2"}},
      {3, 21, {1, 2}, {"SN"}},

      // Class 5, processors.
      {5, 1, {0, 1}},
      {5, 4, {2, 1, 0, 7}},
      {5, 3, {1,    2,    0x12, 0,    0,    0,    5, 0, 0, 0, 0xEF, 0xCD,
              0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0, 0, 0xFF, 0xFF,
              0xFF, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0}},
      {5, 6, {1,    3,    0x12, 0,    0,    0,    5, 0, 0, 0, 0xEF, 0xCD,
              0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0, 0, 0xFF, 0xFF,
              0xFF, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0, 9}},

      // Classes 6 to 10: host bus, EISA, PCI bus, PCI slots, POST.
      {6, 1, {1}},
      {6, 3, {1, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}},
      {7, 1, {4}},
      {8, 1, {0, 2, 0, 3, 4, 5, 6}},
      {8, 2, {0, 1, 2, 3, 0, 1, 0, 0}},
      {9, 3, {0, 0, 0, 3}},
      {9, 8, {0, 2, 0, 3}},
      {10, 1, {0}, {"  1785-Slot 3 Drive Array   not Configured  "}},

      // Class 14, operating system; class 17, network adapters.
      {14, 1, {}, {"STOP 0x0000007E"}},
      {14, 2, {0x82}},
      {14, 3, {14}, {"Page fault"}},
      {14, 5, {0, 0, 0, 3, 14}},
      {17, 2, {0, 0, 1, 2}, {""}},
      {17, 6, {0, 3, 1, 2}, {"Rack A", "cable unplugged"}},

      // Classes 18 to 20: SCSI, drive arrays and SAS enclosures, system errors.
      {18, 1, {0, 2, 0, 5}, {""}},
      {18, 2, {0, 3, 1, 7}, {"C1"}},
      {18, 3, {0, 4, 0}, {"Tower"}},
      {19, 3, {0, 1, 2, 3}, {""}},
      {19, 7, {2, 4, 0, 9, '1', 'E', 2}, {"", ""}},
      {19, 8, {3, 1, 0, '2', 'I', 3, 2, 12}, {"Rack A", "Bay Z"}},
      {19, 9, {0, 6, 0}, {"North", ""}},
      {19, 10, {2, 1, 0, '1', 'E', 3, 4}, {"", ""}},
      {19, 11, {3, 2, 0, '1', 'I', 4}, {"", "Slot 2 upper"}},
      {20, 3, {0x0D, 0xF0, 0xAD, 0x0B, 1, 0, 0, 0}},

      // Records of the other families follow here.

      // Class 34, rack infrastructure.
      {34, 1, {4, 0x01, 0x2A, 3, 1}, {"CZ3217ABCD"}},
      {34, 3, {4, 0x01, 0x2A, 0x12, 13}, {"CZ3217ABCD"}},
      {34, 5, {4, 0x01, 0x2A, 6, 1}, {""}},
      {34, 7, {5, 0x01, 0x2A, 0, 0x2C, 0x01}, {"PE2219XYZ"}},
      {34, 11, {4, 0x01, 0x2A, 6}, {"CZ3217ABCD"}},
      {34, 13, {5, 0x01, 0x2A, 3, 2, 0, 0}, {"PE2219XYZ"}},
      {34, 15, {4, 0x01, 0x2A, 5, 1}, {"CZ3217ABCD"}},
      {34, 17, {4, 0x01, 0x2A, 6, 2}, {"CZ3217ABCD"}},
      {34, 19, {4, 0x01, 0x2A, 1, 13}, {"CZ3217ABCD"}},
      {34, 24, {4, 0x01, 0x2A, 12, 6, 7}},
      {34, 25, {4, 0x01, 0x2A, 1, 0x10, 2, 0x05, 0, 0}, {"CZ3217ABCD"}},
      {34, 26, {5, 0x01, 0x2A, 2, 2}, {"PE2219XYZ"}},

      // Class 37, node-controller boards.
      {37, 1, {0x8A, 1, '0', 0x11, 0x22, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4}},
      {37, 2, {0x8C, 0x10, 0x33, 1, 2, 3, 4, 5, 6, 7, 8, 0x04, 0x01}},
      {37, 4, {0x8A, 0x21, 0x07, 0x12, 0x34, 0x56, 0x78}},
      {37, 7, {0x8C, 2, 1, 3}},
      {37, 8, {0x8A, 1, 2, 1}},
      {37, 53, {0x8C, 4}},
      {37, 57, {0x8A, 0x90, 1, 2, 3, 4}},
      {37, 64, {0x8C, 2, 1, 2, 3}},
      {37, 131, {0x8A}},
      {37, 192, {12, 1, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA}},
      {37, 197, {8, 2, 3, 0x10, 0x20, 0x30, 0x40, 0x50}},
      {37, 3, {0x8A}},
  };
  return kRecords;
}

std::vector<CorpusEvent> BuildCorpus(std::span<const CorpusRecord> records) {
  std::vector<CorpusEvent> events;
  events.reserve(records.size());
  for (const CorpusRecord& record : records) {
    CorpusEvent event{record.event_class, record.code, {}};
    std::size_t at = 0;
    auto put = [&](int b) {
      if (at < event.data.size()) event.data[at++] = static_cast<BYTE>(b);
    };
    for (int b : record.bytes) put(b);
    for (const std::string& s : record.strings) {
      for (char c : s) put(static_cast<unsigned char>(c));
      put(0);
    }
    events.push_back(event);
  }
  return events;
}

}  // namespace zx::bench
