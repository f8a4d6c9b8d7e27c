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

std::span<const std::vector<std::string_view>> DecoderCorpusPieces() {
  // clang-format off
  static const std::vector<std::vector<std::string_view>> kPieces = {
    {"Empty"},
    {"Reserved"},
    {"Accelerator Cache Memory Parity Error (Socket ", "2", ")"},
    {"Vigrel Lockup Detected: ", "Watchdog task 7 hung"},
    {"ROM flashed (", "Old version: 2019-02-12, new version: 2023-11-04", ")"},
    {"Quelvan Cleared (", "by administrator", ")"},
    {"Maintenance note: ", "Replaced the fan in bay 4 after the overheating alert"},
    {"Unknown Event (Class ", "12", ", Code ", "1", ")"},
    {"System Overheating (Zone ", "3", ", Location ", "Ambient", ", Temperature ", "41C", ")"},
    {"External Chassis Overheating (Chassis ", "Rack 7 Left", ", Zone ", "1", ", Location ", "Virtual", ", Temperature ", "45C", ")"},
    {"External Storage System Overheating (", "Chassis Storage Cab A, ", "Slot ", "3", ", Zone ", "1", ", Location ", "Storage", ", Temperature ", "50C", ")"},
    {"Internal Storage System Overheating (", "Slot ", "Unknown", ", Zone ", "2", ", Location ", "Backplane", ", Temperature ", "60C", ")"},
    {"Server Blade Enclosure Overheating (Zone ", "1", ", Location ", "Ambient", ", Temperature ", "40C", ", ", "Enclosure Serial Number CZ3217ABCD", ")"},
    {"Power Enclosure Overheating (Zone ", "1", ", Location ", "Ambient", ", Temperature ", "40C", ", ", "Enclosure Address 012A", ")"},
    {"Fan Failure (Fan ", "2", ", Location ", "CPU", ")"},
    {"External Storage System Fan Failure (", "Slot ", "Unknown", ", Fan ", "4", ", Location ", "Power Supply", ")"},
    {"External Chassis Fan Removed (Chassis ", "4", ", Fan ", "1", ", Location ", "System Board", ")"},
    {"Server Blade Enclosure Fan Inserted (Fan ", "2", ", Location ", "Blade Slot", ", ", "Enclosure Serial Number CZ3217ABCD", ")"},
    {"Internal Storage System Fan Failure (", "Chassis Cab 2, ", "Slot ", "1", ", Fan ", "6", ", Location ", "Removable Media", ")", ", replace within 24 hours"},
    {"Side panel removed or improperly installed"},
    {"External Storage System side panel removed or improperly installed (", "Chassis North, ", "Slot ", "4", ")", ", door open"},
    {"Power Enclosure Fans Not Redundant (Location ", "Ambient", ", ", "Enclosure Address 1234", ")"},
    {"System Fans Not Redundant (Shared Location ", "System Board", ")"},
    {"System Overheating (Zone ", "3", ", Location ", "Ambient", ", Temperature ", "41C", ")", ", inlet sensor"},
    {"External", " Storage Enclosure Fan Failure (Fan ", "4", ", Location ", "Power Supply", ", Box ", "2", ", Port ", "1E", ", ", "Slot 3", ")"},
    {"Internal", " Storage Enclosure Overheating (Zone ", "2", ", Location ", "CPU", ", Box ", "1", ", Port ", "2I", ", ", "Chassis Rack A, Bay Z", ")"},
    {"External", " Storage Enclosure Fan Failure (Fan ", "3, Fan Module 2", ", Location ", "Ambient", ", Box ", "3", ", Port ", "1E", ", ", "Slot 5", ")"},
    {"Server Blade Enclosure Overheating (Zone ", "1", ", Location ", "Ambient", ", Temperature ", "40C", ", ", "Enclosure Address 012A, critical threshold 38C", ")"},
    {"System Power Supply: ", "Voltage Channel Failure", " (Power Supply ", "2", ")"},
    {"External Storage System Power Supply: ", "Unknown Failure", " (", "Chassis Cab, ", "Slot ", "4", ", Power Supply ", "Unknown", ")"},
    {"Power Enclosure Power Supply: ", "NVRAM Invalid", " (Power Supply ", "6", ", ", "Enclosure Serial Number PE1", ")", ", bank 2"},
    {"Real-Time Clock Battery Failing (Chassis ", "Unknown", ")"},
    {"Real-Time Clock Battery Failing (Chassis ", "3", ")", ", replace the battery"},
    {"A PCI Power Module has Failed", " (Chassis 2, Slot 4, Socket 1)"},
    {"External Chassis Power Supply Removed (Chassis ", "Lab", ", Power Supply ", "1", ")"},
    {"Server Blade Enclosure Power Supply Inserted (Power Supply ", "2", ", ", "Enclosure Serial Number CZ3217ABCD", ")"},
    {"Power Enclosure Power Supplies Not Redundant (in ", "Bus Bar", ", ", "Enclosure Address 0003", ")"},
    {"External Chassis Power Modules Not Redundant (Chassis ", "Six", ")"},
    {"Server Blade Enclosure AC Power Problem (Power Supply ", "1", ", Reason: ", "AC Power Loss", ", ", "Enclosure Address 0001", ")"},
    {"System AC Power Problem (Power Supply ", "1", ")", ", surge on feed A"},
    {"Power Enclosure AC Power Overload (Power Supply ", "2", ", Voltage: ", "208", ", ", "Enclosure Serial Number P", ")"},
    {"System Power Supply Powered Up (Power Supply ", "1", ")"},
    {"Internal Storage System Power Module Failure (", "Chassis Box, ", "Slot ", "2", ", Power Module ", "1", ")"},
    {"External Storage System Power Modules Not Redundant (", "Slot ", "4", ")"},
    {"External", " Storage Enclosure Power Supply Failure (Power Supply ", "2", ", Box ", "4", ", Port ", "1E", ", ", "Slot 1", ")"},
    {"Mismatched Power Supply Installed"},
    {"Corrected Memory Error threshold exceeded (System Memory, Memory Module ", "3", ", Serial Number ", "SN 4D2A1F", ")"},
    {"Uncorrectable Memory Error (Board ", "2", ", Memory Module ", "Unknown", ")"},
    {"Uncorrectable Memory Error (Board ", "1", ", Memory Module ", "3", ", Serial Number ", "ABC123", ")", " or (Board 1, Memory Module 4, Serial Number DEF456)"},
    {"Corrected Memory Error threshold exceeded (Board ", "1", ", Memory Module ", "1", ", Serial Number ", "S1", ")", " or (Board 1, Memory Module 2, Serial Number S2) or (Board 1, Memory Module 3, Serial Number S3) or (Board 1, Memory Module 4, Serial Number S4)"},
    {"Uncorrectable Memory Error (", "(Processor 1, Memory Module 3, Serial Number 8A1B", ")", ", or (Processor 1, Memory Module 4, Serial Number 8A1C))"},
    {"Mirrored Memory Engaged by Uncorrectable Memory Error (", "(Board 1, Memory Module 2", ")", ")"},
    {"Corrected Memory Error threshold exceeded (Board ", "1", ", Bank ", "B", ", Serial Number ", "XYZ", ")"},
    {"Mirrored Memory Engaged for Faulty Module (System Memory, Bank ", "C", ")"},
    {"Memory Cartridge Inserted (Slot ", "3", ")"},
    {"Memory Added (Size ", "4096", " MB)"},
    {"Memory Board Failure (Board ", "2", ")"},
    {"Incompatible memory module (Board ", "1", ", Memory Module ", "4", ")"},
    {"Uncorrectable Memory Error detected by ROM-based memory validation (unable to isolate to single module) (", "Board 2, ", "Memory Module ", "5, Serial Number SN1, Spare Number SP2", ")"},
    {"Online Spare Memory Copy Process Started for Faulty Module (Processor ", "1", ", Memory Module ", "2, Serial Number SN", ")"},
    {"Processor Correctable error threshold exceeded (Board ", "1", ", Processor ", "0", ")"},
    {"Processor Correctable error threshold exceeded (Proc ", "7", " (", "Upper", " Tray, Processor ", "2", "))"},
    {"Uncorrectable Machine Check Exception (Board ", "1", ", Processor ", "2", ", APIC ID 0x", "00000012", ", Bank 0x", "00000005", ", Status 0x", "01234567", "'", "89ABCDEF", ", Address 0x", "FFFFFFFF", "'", "00000000", ", Misc 0x", "00000000", "'", "DEADBEEF", ")"},
    {"Uncorrectable Machine Check Exception (Proc ", "9", " (", "Upper", " Tray, Processor ", "3", "), APIC ID 0x", "00000012", ", Bank 0x", "00000005", ", Status 0x", "01234567", "'", "89ABCDEF", ", Address 0x", "FFFFFFFF", "'", "00000000", ", Misc 0x", "00000000", "'", "DEADBEEF", ")"},
    {"Unrecoverable Host Bus Data Parity error"},
    {"Uncorrectable QuickPath Interconnect Error (Local interface error status ", "0x80000001", ", Protocol error status ", "0xFFFFFFFF", ")"},
    {"EISA Expansion Bus Master Timeout (Slot ", "4", ")"},
    {"PCI Bus Error (Chassis ", "2", ", Slot ", "3", ", Bus ", "4", ", Device ", "5", ", Function ", "6", ")"},
    {"Uncorrectable PCI Express Error (", "Embedded device", ", Bus ", "1", ", Device ", "2", ", Function ", "3", ", Error status ", "0x00000100", ")"},
    {"Slot Power On (Slot ", "3", ")"},
    {"Adapter Initialization Failure (Chassis ", "2", ", Slot ", "3", ")"},
    {"POST Error: ", "1785-Slot 3 Drive Array not Configured"},
    {"Operating System failure (", "STOP 0x0000007E", ")"},
    {"Automatic Operating System Shutdown Due to Fan Failure Aborted"},
    {"Fatal Exception (Number ", "14", ", Cause ", "Page fault", ")"},
    {"Server Blade Enclosure Blade Shutdown Via Power Management Software (Slot ", "3", ")"},
    {"Network Adapter Link Down (Slot ", "2", ", Port ", "1", ")"},
    {"Network Adapter Link Down (Chassis ", "Rack A", ", Slot ", "2", ", Port ", "1", ")", ", cable unplugged"},
    {"SCSI Controller Failure (Chassis ", "2", ", Slot ", "5", ")"},
    {"SCSI Device Failure (", "Chassis C1, ", "Slot ", "3", ", Bus ", "1", ", Bay ", "7", ")"},
    {"SCSI Controllers No Longer Redundant (Chassis ", "Tower", ")"},
    {"Drive Array Accelerator Battery Failure (Chassis ", "1", ", Bus ", "2", ", Slot ", "3", ")"},
    {"External", " Storage Enclosure Device Failure (Bay ", "9", ", Box ", "2", ", Port ", "1E", ", ", "Slot 4", ")"},
    {"Internal", " Storage Enclosure PHY Link Error (PHY ", "12", ", Expander ", "2", ", Box ", "3", ", Port ", "2I", ", ", "Chassis Rack A, Bay Z", ")"},
    {"Drive Array Controllers No Longer Redundant (Chassis ", "North, Slot 6", ")"},
    {"External", " Storage Enclosure PHY Link Error (", "Onboard expander to external storage box", ", Box ", "3", ", Port ", "1E", ", ", "Slot 1", ")"},
    {"Internal", " SAS Array Storage Enclosure Processor Failure (Box ", "4", ", Port ", "1I", ", ", "Slot 2 upper", ")"},
    {"An Unrecoverable System Error (NMI) has occurred (System error code ", "0x0BADF00D", ", ", "0x00000001", ")"},
    {"Server Blade Enclosure", " Inadequate Power To Power On: ", "Not Enough Power", " (", "Enclosure Serial Number CZ3217ABCD", ", Slot ", "3", ")"},
    {"Server Blade Enclosure", " Network Component Fuse or Breaker Tripped (", "Enclosure Serial Number CZ3217ABCD", ", ", "Right Side", ", Fuse ", "B", ")"},
    {"Server Blade Enclosure", " Blade Inserted (", "Enclosure Address 012A", ", Slot ", "6", ")"},
    {"Power Enclosure", " DC Power Out Of Tolerance (", "Enclosure Serial Number PE2219XYZ", ", ", "Power Bus A", ", ", "300", " mV)"},
    {"Server Blade Enclosure", " Rack Infrastructure Changed (", "Enclosure Serial Number CZ3217ABCD", ", Type 0x", "06", ")"},
    {"Power Enclosure", " Power Subsystem Misconfigured: ", "Improperly Populated Power Bank", " (", "Right Side", ", ", "Enclosure Serial Number PE2219XYZ", ")"},
    {"Server Blade Enclosure", " Blower Fault (", "5", ", Blower ", "Left Side", ", ", "Enclosure Serial Number CZ3217ABCD", ")"},
    {"Server Blade Enclosure", " Ethernet Switch Error - ", "Temperature at caution level", " (", "Right Side", ", ", "Enclosure Serial Number CZ3217ABCD", ")"},
    {"Server Blade Enclosure", " Network Component Inserted (", "Left Side", ", ", "Enclosure Serial Number CZ3217ABCD", ")"},
    {"Infrastructure Fault, ", "I2C Bus Timeout", " at ", "Interconnect Blade A", ", ", "I2C Bus 0"},
    {"Chassis ", "Enclosure Serial Number CZ3217ABCD", " requires minimum firmware revision ", "02", ".", "05", ". It is currently ", "01", ".", "10", "."},
    {"Power Enclosure", " Power Request Denied: ", "Electronic Keying or I/O Configuration Error", " (", "Enclosure Serial Number PE2219XYZ", ", Slot ", "2", ")"},
    {"Proc ", "3", " (", "Upper", " Tray, Processor ", "3", ") side-band access failure reported by ", "upper", " Torq board service processor.  Details: 0x", "22", " 0x", "DEADBEEF", " 0x", "11", " 0x", "01020304"},
    {"Proc 5 (Lower Tray, Processor 4)", " access failure reported by ", "lower", " Torq board service processor.  Details: 0x", "10", " 0x", "0102030405060708", " 0x", "33"},
    {"Unsupported", " processor configuration: ", " ", " ", " ", "Upper", " ", "Tray,", " ", "Processor(s)", " ", " ", "1", " ", " ", "     Lower Tray, Processor(s)   2  ", " - reported by ", "upper", " Torq board service processor.  Details: 0x", "07", " 0x", "1234", " 0x", "5678"},
    {"QPI Link training failure between Proc ", "7", " (", "Lower", " Tray, Processor ", "2", ") and ", "Lower Torq Board, Torq 2", " reported by ", "lower", " Torq board service processor, link status 0x", "03"},
    {"External", " link with reduced bandwidth between ", "Upper", " Torq Board, Torq ", "2", " ", "Port 6", " and ", "Lower", " Torq Board, Torq ", "2", " ", "Port 7", " reported by ", "upper", " Torq board service processor.  Details: 0x", "01"},
    {"Processor configuration degraded to ", "4", " sockets reported by ", "lower", " Torq board service processor"},
    {" ", " ", " ", " ", " ", "Lower", " ", "Tray,", " ", "Processor(s)", " ", " ", "1    4", " disabled by ", "upper", " Torq board service processor.  Details: 0x", "01", " 0x", "02", " 0x", "03", " 0x", "04", " 0x", "04"},
    {"Low Profile (LP) IO", " disabled by ", "lower", " Torq board service processor. Details: 0x", "01", " 0x", "02", " 0x", "03"},
    {"Unexpected ", "upper", " Torq board service processor FPGA Reconfiguration\012"},
    {"Uncorrectable error detected on ", "Upper", " Torq Board, Torq ", "2", ". Details:", " 0xa1 0xa2 0xa3 0xa4 0xa5 0xa6 0xa7 0xa8 0xa9 0xaa"},
    {"Correctable fabric error detected on ", "Lower", " Torq Board, Torq ", "1", ", link ", "3", ". Details:", " 0x10 0x20 0x30 0x40 0x50"},
    {"Unknown Torq event occurred, Code 0x", "03"},
  };
  // clang-format on
  return kPieces;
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
