// Class 3, main memory: the single-module and single-bank shapes, candidate
// lists and processor-module lists with their serial-number pieces,
// cartridges and boards, fixed texts, board diagnostics and the ROM's memory
// validation.
#include <gtest/gtest.h>

#include <string>

#include "tests/decoder/decoder_cases.h"
#include "tests/decoder/hardware_sweep.h"

namespace zx::mgmtlog {
namespace {

using testing::Describe;
using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

const std::string kUnknown3 = "Unknown Event (Class 3, Code ";

TEST(MemoryEventTest, SingleModuleShapes) {
  const EventCase cases[] = {
      {3, 1, EventBytes{0, 255}.Str(""),
       "Corrected Memory Error threshold exceeded (System Memory)"},
      {3, 1, EventBytes{0, 255}.Str("SN7"),
       "Corrected Memory Error threshold exceeded (System Memory, Serial Number SN7)"},
      {3, 1, {255, 255}, "Corrected Memory Error threshold exceeded (Memory Module Unknown)"},
      {3, 1, EventBytes{255, 255}.Str("SN7"),
       "Corrected Memory Error threshold exceeded (Memory Module Unknown, Serial Number SN7)"},
      {3,
       1,
       {255, 4},
       "Corrected Memory Error threshold exceeded (Board Unknown, Memory Module 4)"},
      {3, 1, EventBytes{2, 255}.Str("SN7"),
       "Corrected Memory Error threshold exceeded (Board 2, Memory Module Unknown, Serial Number "
       "SN7)"},
      {3, 1, {0, 3}, "Corrected Memory Error threshold exceeded (System Memory, Memory Module 3)"},
      {3, 1, EventBytes{0, 0}.Str("SN7"),
       "Corrected Memory Error threshold exceeded (System Memory, Memory Module 0, Serial Number "
       "SN7)"},
      {3, 2, {255, 255}, "Uncorrectable Memory Error (Module Unknown)"},
      {3, 2, EventBytes{255, 255}.Str("A"),
       "Uncorrectable Memory Error (Module Unknown, Serial Number A)"},
      {3, 2, {1, 2}, "Uncorrectable Memory Error (Board 1, Memory Module 2)"},
      {3, 2, EventBytes{254, 2}.Str("A"),
       "Uncorrectable Memory Error (Board 254, Memory Module 2, Serial Number A)"},
      {3, 2, {0, 255}, "Uncorrectable Memory Error (System Memory)"},
      {3, 2, EventBytes{0, 255}.Str("A"),
       "Uncorrectable Memory Error (System Memory, Serial Number A)"},
      {3, 2, {0, 8}, "Uncorrectable Memory Error (System Memory, Memory Module 8)"},
      {3, 2, EventBytes{0, 8}.Str("A"),
       "Uncorrectable Memory Error (System Memory, Memory Module 8, Serial Number A)"},
      // Online spare and mirroring by module know only the board and the
      // system-memory forms.
      {3,
       8,
       {2, 255},
       "Online Spare Memory Copy Process Started for Faulty Module (Board 2, Memory Module "
       "Unknown)"},
      {3, 8, EventBytes{0, 4}.Str("ignored"),
       "Online Spare Memory Copy Process Started for Faulty Module (System Memory, Memory Module "
       "4)"},
      {3,
       8,
       {0, 255},
       "Online Spare Memory Copy Process Started for Faulty Module (System Memory, Memory Module "
       "Unknown)"},
      {3,
       9,
       {255, 255},
       "Mirrored Memory Engaged for Faulty Module (Board Unknown, Memory Module Unknown)"},
      {3, 9, {0, 3}, "Mirrored Memory Engaged for Faulty Module (System Memory, Memory Module 3)"},
  };
  ExpectCases(cases);
}

TEST(MemoryEventTest, SingleBankShapes) {
  const EventCase cases[] = {
      {3, 10, {255, 255}, "Corrected Memory Error threshold exceeded (Bank Unknown)"},
      {3, 10, EventBytes{255, 255}.Str("S1"),
       "Corrected Memory Error threshold exceeded (Bank Unknown, Serial Number S1)"},
      {3, 10, {1, 'A'}, "Corrected Memory Error threshold exceeded (Board 1, Bank A)"},
      {3, 10, {1, 255}, "Corrected Memory Error threshold exceeded (Board 1, Bank Unknown)"},
      {3, 10, EventBytes{255, 'B'}.Str("S1"),
       "Corrected Memory Error threshold exceeded (Board Unknown, Bank B, Serial Number S1)"},
      {3, 10, {0, 255}, "Corrected Memory Error threshold exceeded (System Memory)"},
      {3, 10, EventBytes{0, 255}.Str("S1"),
       "Corrected Memory Error threshold exceeded (System Memory, Serial Number S1)"},
      {3, 10, {0, 'C'}, "Corrected Memory Error threshold exceeded (System Memory, Bank C)"},
      {3, 10, EventBytes{0, 'C'}.Str("S1"),
       "Corrected Memory Error threshold exceeded (System Memory, Bank C, Serial Number S1)"},
      // A NUL bank ends its own piece, not the text.
      {3, 10, {0, 0}, "Corrected Memory Error threshold exceeded (System Memory, Bank )"},
      {3,
       11,
       {255, 255},
       "Online Spare Memory Copy Process Started for Faulty Module (Module Unknown)"},
      {3, 11, EventBytes{3, 'A'}.Str("ignored"),
       "Online Spare Memory Copy Process Started for Faulty Module (Board 3, Bank A)"},
      {3,
       11,
       {0, 255},
       "Online Spare Memory Copy Process Started for Faulty Module (System Memory, Bank Unknown)"},
      {3, 12, {255, 255}, "Mirrored Memory Engaged for Faulty Module (Module Unknown)"},
      {3, 12, {255, 'D'}, "Mirrored Memory Engaged for Faulty Module (Board Unknown, Bank D)"},
      {3, 12, {0, 'B'}, "Mirrored Memory Engaged for Faulty Module (System Memory, Bank B)"},
  };
  ExpectCases(cases);
}

TEST(MemoryEventTest, CandidateLists) {
  const EventCase cases[] = {
      {3,
       3,
       {2, 3, 1, 4, 1},
       "Uncorrectable Memory Error (Board 1, Memory Module 3) or (Board 1, Memory Module 4)"},
      {3, 3, EventBytes{1, 5, 0, 6, 1, 0, 0, 0, 0}.Str("AB12"),
       "Uncorrectable Memory Error (System Memory, Memory Module 5, Serial Number AB12)"},
      // A count of 0 still prints the first candidate.
      {3, 3, {0, 255, 255, 4, 1}, "Uncorrectable Memory Error (Module Unknown)"},
      // Pieces keep their places and have their white space collapsed.
      {3, 3, EventBytes{4, 1, 2, 255, 255, 255, 0, 7, 0}.Str(" A1 , B \t 2,,D4"),
       "Uncorrectable Memory Error (Board 2, Memory Module 1, Serial Number A1) or (Module "
       "Unknown, Serial Number B 2) or (System Memory) or (System Memory, Memory Module 7, Serial "
       "Number D4)"},
      {3, 19, EventBytes{2, 1, 1, 2, 1, 0, 0, 0, 0}.Str(",Z9"),
       "Corrected Memory Error threshold exceeded (Board 1, Memory Module 1) or (Board 1, Memory "
       "Module 2, Serial Number Z9)"},
      // A count of 9 prints four candidates.
      {3,
       19,
       {9, 255, 255, 1, 1, 2, 1, 3, 1},
       "Corrected Memory Error threshold exceeded (Memory Module Unknown) or (Board 1, Memory "
       "Module 1) or (Board 1, Memory Module 2) or (Board 1, Memory Module 3)"},
      // A fifth serial number belongs to no candidate.
      {3, 19, EventBytes{4, 1, 1, 2, 1, 3, 1, 4, 1}.Str("a,b,c,d,e"),
       "Corrected Memory Error threshold exceeded (Board 1, Memory Module 1, Serial Number a) or "
       "(Board 1, Memory Module 2, Serial Number b) or (Board 1, Memory Module 3, Serial Number "
       "c) or (Board 1, Memory Module 4, Serial Number d)"},
  };
  ExpectCases(cases);
}

TEST(MemoryEventTest, ProcessorModuleLists) {
  const EventCase cases[] = {
      {3,
       23,
       {2, 3, 1, 4, 1},
       "Uncorrectable Memory Error ((Processor 1, Memory Module 3), or (Processor 1, Memory "
       "Module 4))"},
      {3, 20, EventBytes{1, 255, 2, 0, 0, 0, 0, 0, 0}.Str("X9"),
       "Corrected Memory Error threshold exceeded ((Processor 2, Memory Module Unknown, Serial "
       "Number X9))"},
      {3,
       24,
       {9, 1, 1, 2, 1, 3, 255, 4, 2},
       "Mirrored Memory Engaged by Uncorrectable Memory Error ((Board 1, Memory Module 1), or "
       "(Board 1, Memory Module 2), or (Board Unknown, Memory Module 3), or (Board 2, Memory "
       "Module 4))"},
      {3,
       25,
       {0, 6, 0},
       "Mirrored Memory Engaged by Uncorrectable Memory Error ((Processor 0, Memory Module 6))"},
      {3, 23, EventBytes{2, 1, 1, 2, 1, 0, 0, 0, 0}.Str(" s1 ,  s 2 "),
       "Uncorrectable Memory Error ((Processor 1, Memory Module 1, Serial Number s1), or "
       "(Processor 1, Memory Module 2, Serial Number s 2))"},
      {3, 21, EventBytes{1, 2}.Str("SN"),
       "Online Spare Memory Copy Process Started for Faulty Module (Processor 1, Memory Module 2, "
       "Serial Number SN)"},
      {3,
       22,
       {255, 255},
       "Mirrored Memory Engaged for Faulty Module (Processor Unknown, Memory Module Unknown)"},
  };
  ExpectCases(cases);
}

TEST(MemoryEventTest, SerialNumbersAreCutToTheirPieces) {
  const std::string serial(100, 'S');
  const std::string cut(79, 'S');
  EXPECT_EQ(Describe(3, 3, EventBytes{1, 1, 1, 0, 0, 0, 0, 0, 0}.Str(serial)),
            "Uncorrectable Memory Error (Board 1, Memory Module 1, Serial Number " + cut + ")");
  EXPECT_EQ(
      Describe(3, 23, EventBytes{1, 1, 1, 0, 0, 0, 0, 0, 0}.Str(serial)),
      "Uncorrectable Memory Error ((Processor 1, Memory Module 1, Serial Number " + cut + "))");
  // Cut right after the blank between two words: the blank goes too.
  EXPECT_EQ(
      Describe(3, 19, EventBytes{1, 1, 0, 0, 0, 0, 0, 0, 0}.Str(std::string(78, 'a') + " b")),
      "Corrected Memory Error threshold exceeded (System Memory, Memory Module 1, Serial Number " +
          std::string(78, 'a') + ")");

  // Four long serial numbers: the list outgrows the description and is cut
  // to 255 characters.
  const std::string list = cut + "," + cut + "," + cut + "," + cut;
  int result = -1;
  const std::string text = Describe(3, 3, EventBytes{4, 1, 1, 2, 1, 3, 1, 4, 1}.Str(list), &result);
  const std::string full = "Uncorrectable Memory Error (Board 1, Memory Module 1, Serial Number " +
                           cut + ") or (Board 1, Memory Module 2, Serial Number " + cut + ")";
  EXPECT_EQ(text, full.substr(0, 255));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Describe(3, 24, EventBytes{4, 1, 1, 2, 1, 3, 1, 4, 1}.Str(list)).size(), 255u);
}

TEST(MemoryEventTest, StringsRunningToTheEndOfTheData) {
  // The serial number of code 1 fills the data from byte 2 without a NUL.
  const std::string serial(226, 'S');
  const std::string full =
      "Corrected Memory Error threshold exceeded (System Memory, Memory Module 3, Serial Number " +
      serial + ")";
  EXPECT_EQ(Describe(3, 1, EventBytes{0, 3}.FillTo('S')), full.substr(0, 255));
  // The serial-number list of a candidate list: one piece, cut to 79.
  EXPECT_EQ(Describe(3, 3, EventBytes{1, 1, 1, 0, 0, 0, 0, 0, 0}.FillTo('S')),
            "Uncorrectable Memory Error (Board 1, Memory Module 1, Serial Number " +
                std::string(79, 'S') + ")");
  // The spare number fills the rest of the data.
  EXPECT_EQ(Describe(3, 18, EventBytes{0, 1, 0, 0}.Str("SN").FillTo('p')),
            ("Uncorrectable Memory Error detected by ROM-based memory validation (Memory Module 1, "
             "Serial Number SN, Spare Number " +
             std::string(221, 'p') + ")")
                .substr(0, 255));
}

TEST(MemoryEventTest, CartridgesAndBoards) {
  const EventCase cases[] = {
      {3, 4, {3, 0, 1}, "Memory Cartridge Removed (Slot 3)"},
      {3, 4, {3, 0, 0}, "Memory Board Removed (Slot 3)"},
      {3, 4, {255, 1, 1}, "Memory Cartridge Inserted (Slot Unknown)"},
      {3, 4, {1, 1, 0}, "Memory Board Inserted (Slot 1)"},
      {3, 4, {1, 2, 7}, "Memory Cartridge Unlocked (Slot 1)"},
      {3, 4, {1, 3}, "Memory Cartridge Locked (Slot 1)"},
      {3, 4, {1, 4}, kUnknown3 + "4)", 0},
      {3, 4, {1, 0, 2}, kUnknown3 + "4)", 0},
      {3, 5, {2, 0}, "Memory Cartridge Bus Fault (Slot 2)"},
      {3, 5, {2, 1}, "Memory Cartridge Power Fault (Slot 2)"},
      {3, 5, {2, 2}, "Memory Cartridge Not Redundant (Slot 2)"},
      {3, 5, {0, 3}, "Memory Cartridge Online (Slot 0)"},
      {3, 5, {2, 4}, kUnknown3 + "5)", 0},
      {3, 6, {2, 5, 1}, "Memory Cartridge Configuration Error (Slot 2, Memory Module 5)"},
      {3, 6, {2, 255, 0}, "Memory Board Configuration Error (Slot 2, Memory Module Unknown)"},
      {3, 6, {2, 5, 2}, kUnknown3 + "6)", 0},
      {3, 7, {0, 0, 0x00, 0x10, 0x00, 0x00}, "Memory Added (Size 4096 MB)"},
      {3, 7, {0, 0, 0xFE, 0xFF, 0xFF, 0xFF}, "Memory Added (Size 4294967294 MB)"},
      {3, 7, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, "Memory Added (Size Unknown MB)"},
      {3, 7, {0, 1, 0xFF, 0xFF, 0xFF, 0xFF}, "Memory Successfully Removed"},
      {3, 7, {0, 2}, kUnknown3 + "7)", 0},
  };
  ExpectCases(cases);
}

TEST(MemoryEventTest, FixedTextsAndBoardDiagnostics) {
  const EventCase cases[] = {
      {3, 13, {}, "Loss of Mirroring in Memory Subsystem"},
      {3, 14, {}, "Online Spare Memory Disabled"},
      {3, 15, {}, "Memory Subsystem Not In RAID Mode"},
      {3, 16, {}, "Online Spare Memory Switchover Complete"},
      {3, 17, {255}, "Memory Board Failure (Board Unknown)"},
      {3, 17, {4}, "Memory Board Failure (Board 4)"},
      {3, 32, {}, "No system memory found"},
      {3, 33, {255, 255}, "Incompatible memory module (Board 255, Memory Module 255)"},
      {3,
       34,
       {1, 2},
       "Lockstep memory module pair not same type and size (Board 1, Memory Module 2)"},
      {3, 35, {1, 2}, "Rank disabled to allow memory operation (Board 1, Memory Module 2)"},
      {3, 36, {1, 2}, "Memory module failure prevented bus training (Board 1, Memory Module 2)"},
      {3, 37, {0, 0}, "Memory module not supported (Board 0, Memory Module 0)"},
      {3, 38, {1, 2}, "Memory module not populated correctly (Board 1, Memory Module 2)"},
      {3, 39, {1, 2}, "Memory module calibration failed (Board 1, Memory Module 2)"},
      {3,
       40,
       {3, 9},
       "Memory module distribution not supported in current interleave mode (Board 3)"},
      {3, 41, {3}, "Quad memory module loading order violated (Board 3)"},
      {3,
       42,
       {1, 2},
       "Memory module thermal throttling not sufficient for installed module (Board 1, Memory "
       "Module 2)"},
      {3, 43, {3}, "SMI lane failover detected, spare SMI lane in use (Board 3)"},
      {3, 44, {3}, "Memory module bus termination fault (Board 3)"},
      {3, 45, {}, "Unknown memory warning"},
      {3, 46, {3}, "SMI link training failed (Board 3)"},
      {3, 47, {3}, "Memory built-in self test failed (Board 3)"},
      {3, 48, {3}, "Memory module rank not found (Board 3)"},
      {3, 49, {3}, "SMBus access fault (Board 3)"},
      {3, 50, {3}, "Memory board configuration through SMI link failed (Board 3)"},
      {3, 51, {255}, "Memory bus training failed (Board 255)"},
      {3, 52, {3}, "Memory Board reset failed (Board 3)"},
  };
  ExpectCases(cases);
}

TEST(MemoryEventTest, RomMemoryValidation) {
  const EventCase cases[] = {
      {3, 18, EventBytes{0, 5, 0, 0}.Str("").Str(""),
       "Uncorrectable Memory Error detected by ROM-based memory validation (Memory Module 5)"},
      {3, 18, EventBytes{2, 255, 0, 1}.Str("SN1").Str("SP2"),
       "Uncorrectable Memory Error detected by ROM-based memory validation (unable to isolate to "
       "single module) (Board 2, Memory Module 255, Serial Number SN1, Spare Number SP2)"},
      {3, 18, EventBytes{1, 3, 0, 0xFE}.Str("SN1"),
       "Uncorrectable Memory Error detected by ROM-based memory validation (Board 1, Memory "
       "Module 3, Serial Number SN1)"},
      {3, 18, EventBytes{0, 3, 0, 0}.Str("").Str("SP"),
       "Uncorrectable Memory Error detected by ROM-based memory validation (Memory Module 3, "
       "Spare Number SP)"},
  };
  ExpectCases(cases);
}

TEST(MemoryEventTest, CodesWithoutTextGetTheGenericText) {
  for (const WORD code : std::initializer_list<WORD>{0, 26, 27, 28, 29, 30, 31, 53, 255, 65535}) {
    int result = -1;
    EXPECT_EQ(Describe(3, code, {1, 1, 1}, &result), kUnknown3 + std::to_string(code) + ")");
    EXPECT_EQ(result, 0) << code;
  }
}

TEST(MemoryEventTest, EveryCodeStaysInBounds) { testing::ExpectEveryCodeStaysInBounds(3); }

}  // namespace
}  // namespace zx::mgmtlog
