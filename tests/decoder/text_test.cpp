// The shared reading and writing rules of the decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tests/decoder/decoder_cases.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog::testing {
namespace {

using B = EventBytes;

TEST(EventDataTest, NumbersAreLittleEndianExceptTheEnclosureAddress) {
  const B bytes({0x05, 0x01, 0x2A, 0x78, 0x56, 0x34, 0x12, 0xEF});
  const EventData d(bytes.data());
  EXPECT_EQ(d.Word(1), 0x2A01);
  EXPECT_EQ(d.Dword(3), 0x12345678u);
  EXPECT_EQ(d.Dword(4), 0xEF123456u);  // unaligned
  EXPECT_EQ(d.EnclosureAddress(), 0x012A);
  EXPECT_EQ(d.BigWord(3), 0x7856);
  EXPECT_EQ(d.BigDword(3), 0x78563412u);
}

TEST(EventDataTest, ReadsPastTheDataAreZero) {
  B bytes = B({}).FillTo('\xFF');
  const EventData d(bytes.data());
  EXPECT_EQ(d.Byte(kEventDataSize - 1), 0xFF);
  EXPECT_EQ(d.Byte(kEventDataSize), 0);
  EXPECT_EQ(d.Word(kEventDataSize - 1), 0x00FF);
  EXPECT_EQ(d.Dword(kEventDataSize - 2), 0x0000FFFFu);
  EXPECT_EQ(d.BigDword(kEventDataSize - 1), 0xFF000000u);
  EXPECT_EQ(d.Byte(1000000), 0);
}

TEST(EventDataTest, StringsFollowEachOther) {
  const B bytes = B({7}).Str("first").Str("").Str("third");
  const EventData d(bytes.data());
  EXPECT_EQ(d.String(1), "first");
  EXPECT_EQ(d.NextString(1), 7u);
  EXPECT_EQ(d.String(7), "");
  EXPECT_EQ(d.StringAfter(7), "third");
  EXPECT_EQ(d.StringAfter(1), "");
  EXPECT_EQ(d.String(3), "rst");
}

TEST(EventDataTest, StringsAtTheEndOfTheData) {
  const B full = B({1, 2}).FillTo('a');
  const EventData d(full.data());
  EXPECT_EQ(d.String(2), std::string(kEventDataSize - 2, 'a'));
  EXPECT_EQ(d.NextString(2), kEventDataSize + 1);
  EXPECT_EQ(d.StringAfter(2), "");
  EXPECT_EQ(d.String(kEventDataSize - 1), "a");
  EXPECT_EQ(d.String(kEventDataSize), "");
  EXPECT_EQ(d.StringAfter(kEventDataSize), "");
}

TEST(EventTextTest, NumberRuleAndTemperature) {
  const struct {
    BYTE value;
    const char* number;
    const char* temperature;
  } cases[] = {
      {0, "0", "0C"},       {9, "9", "9C"},       {10, "10", "10C"},           {99, "99", "99C"},
      {100, "100", "100C"}, {254, "254", "254C"}, {255, "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberText(c.value), c.number);
    EXPECT_EQ(TemperatureText(c.value), c.temperature);
  }
}

TEST(EventTextTest, NameTables) {
  constexpr std::string_view kNames[] = {"zero", "one"};
  EXPECT_EQ(NameAt(kNames, 0), "zero");
  EXPECT_EQ(NameAt(kNames, 1), "one");
  EXPECT_EQ(NameAt(kNames, 2), "Unknown");
  EXPECT_EQ(NameAt(kNames, 255, "zero"), "zero");
  constexpr CodeName kSparse[] = {{0x81, "aborted"}, {4, "four"}};
  EXPECT_EQ(NameOf(kSparse, 0x81), "aborted");
  EXPECT_EQ(NameOf(kSparse, 4), "four");
  EXPECT_EQ(NameOf(kSparse, 5, "other"), "other");
}

// Every number conversion the templates use must print as the C library does;
// the templates come from a table, hence the non-literal formats.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
TEST(FillTest, NumbersPrintAsTheCLibraryPrintsThem) {
  const char* const templates[] = {"%u",   "%d", "%02X", "%04X", "%08X",
                                   "%02x", "%X", "%5u",  "%05d", "0x%08X'%08X"};
  const unsigned values[] = {0u,   1u,    9u,          10u,         0x2Au,
                             255u, 4096u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  for (const char* tmpl : templates) {
    for (unsigned v : values) {
      char expected[64];
      char actual[64];
      TextWriter out(actual, sizeof actual);
      if (std::string_view(tmpl).find('\'') != std::string_view::npos) {
        std::snprintf(expected, sizeof expected, "0x%08X'%08X", v, v ^ 0x5A5A5A5Au);
        Fill(out, tmpl, v, v ^ 0x5A5A5A5Au);
      } else if (std::string_view(tmpl).find('d') != std::string_view::npos) {
        std::snprintf(expected, sizeof expected, tmpl, static_cast<int>(v));
        Fill(out, tmpl, static_cast<int>(v));
      } else {
        std::snprintf(expected, sizeof expected, tmpl, v);
        Fill(out, tmpl, v);
      }
      EXPECT_EQ(out.View(), expected) << tmpl << " of " << v;
    }
  }
}

// A template split at compile time prints what the C library prints for the
// same text, as the string form does: widths, zero padding, hex case, "%%",
// signedness, string precision and characters, at the start, middle and end.
TEST(FillTest, SplitTemplatesPrintAsTheCLibraryPrintsThem) {
  constexpr Template kSplit[] = {
      "%5u|%05d|%02x|%02X|%04X|%08X", "100%% of %d%%", "%.3s%c%3s", "", "no conversion", "%%%u%%",
  };
  const char* const strings[] = {
      "%5u|%05d|%02x|%02X|%04X|%08X", "100%% of %d%%", "%.3s%c%3s", "", "no conversion", "%%%u%%",
  };
  for (const int v : {0, 7, -7, 255, 0xABCD, -2147483647 - 1}) {
    char expected[6][128];
    std::snprintf(expected[0], sizeof expected[0], strings[0], static_cast<unsigned>(v), v,
                  static_cast<unsigned>(v), static_cast<unsigned>(v), static_cast<unsigned>(v),
                  static_cast<unsigned>(v));
    std::snprintf(expected[1], sizeof expected[1], strings[1], v);
    std::snprintf(expected[2], sizeof expected[2], strings[2], "abcdef", 'A' + (v & 7), "z");
    std::snprintf(expected[3], sizeof expected[3], "%s", "");
    std::snprintf(expected[4], sizeof expected[4], "%s", strings[4]);
    std::snprintf(expected[5], sizeof expected[5], strings[5], static_cast<unsigned>(v));
    for (std::size_t i = 0; i < std::size(kSplit); ++i) {
      char split_buffer[128];
      char string_buffer[128];
      TextWriter split(split_buffer, sizeof split_buffer);
      TextWriter string(string_buffer, sizeof string_buffer);
      const auto u = static_cast<unsigned>(v);
      switch (i) {
        case 0:
          Fill(split, kSplit[i], u, v, u, u, u, u);
          Fill(string, strings[i], u, v, u, u, u, u);
          break;
        case 2:
          Fill(split, kSplit[i], "abcdef", 'A' + (v & 7), "z");
          Fill(string, strings[i], "abcdef", 'A' + (v & 7), "z");
          break;
        default:
          Fill(split, kSplit[i], v);
          Fill(string, strings[i], v);
          break;
      }
      EXPECT_EQ(split.View(), expected[i]) << strings[i] << " of " << v;
      EXPECT_EQ(string.View(), expected[i]) << strings[i] << " of " << v;
    }
  }
  static_assert(kSplit[0].Conversions() == 6 && kSplit[1].Conversions() == 1 && kSplit[3].empty() &&
                kSplit[4].Conversions() == 0);
}

#pragma GCC diagnostic pop

TEST(FillTest, TextsCharactersAndPercent) {
  const struct {
    const char* tmpl;
    Arg first;
    Arg second;
    std::string expected;
  } cases[] = {
      {"(%s)", "abc", {}, "(abc)"},
      {"%.2s|", "abc", {}, "ab|"},
      {"%.16s", "abc", {}, "abc"},
      {"%3s|%s", "a", "b", "  a|b"},
      {"100%% %s", "abc", {}, "100% abc"},
      {"%c%c", 'A', 'B', "AB"},
      {"%c%c", 'A', 0x142, "AB"},  // "%c" prints the low byte of an int
      {"no arguments", "abc", {}, "no arguments"},
  };
  for (const auto& c : cases) {
    char buffer[64];
    TextWriter out(buffer, sizeof buffer);
    Fill(out, c.tmpl, c.first, c.second);
    EXPECT_EQ(out.View(), c.expected) << c.tmpl;
  }
}

TEST(FillTest, MissingOrMismatchedArgumentsPrintNothing) {
  char buffer[64];
  TextWriter out(buffer, sizeof buffer);
  Fill(out, "[%s][%u][%s]", 7, "text");
  EXPECT_EQ(out.View(), "[][][]");
  out.Clear();
  Fill(out, "[%s]", "a", "surplus");
  EXPECT_EQ(out.View(), "[a]");
  out.Clear();
  Fill(out, "[%s]", static_cast<const char*>(nullptr));
  EXPECT_EQ(out.View(), "[]");
  out.Clear();
  FillTemplate(out, "bad %q conversion", {});
  EXPECT_EQ(out.View(), "bad %q conversion");
}

TEST(FillTest, AffixedTextsAppearOnlyWhenNotEmpty) {
  char buffer[64];
  TextWriter out(buffer, sizeof buffer);
  Fill(out, "(%sSlot 3%s)", ChassisPrefix("Rack"), RemarkSuffix("note"));
  EXPECT_EQ(out.View(), "(Chassis Rack, Slot 3, note)");
  out.Clear();
  Fill(out, "(%sSlot 3%s)", ChassisPrefix(""), RemarkSuffix(""));
  EXPECT_EQ(out.View(), "(Slot 3)");
}

TEST(FillTest, CountConversions) {
  EXPECT_EQ(CountConversions("plain"), 0);
  EXPECT_EQ(CountConversions("100%%"), 0);
  EXPECT_EQ(CountConversions("%s %u %d %c %02X %.16s 0x%08X'%08X"), 8);
  EXPECT_EQ(CountConversions("%lu"), -1);
  EXPECT_EQ(CountConversions("trailing %"), -1);
  EXPECT_EQ(CountConversions("%.3u"), -1);
}

TEST(TextWriterTest, CutsToTheBufferWithItsNul) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  TextWriter out(buffer, sizeof buffer);
  out.Append("abc");
  EXPECT_FALSE(out.Cut());
  out.Append("defgh");
  out.AppendUnsigned(12345);
  EXPECT_TRUE(out.Cut());
  EXPECT_EQ(out.View(), "abcdefg");
  EXPECT_EQ(std::string(buffer), "abcdefg");

  Scratch piece;
  for (int i = 0; i < 10; ++i) piece.Append("0123456789");
  EXPECT_EQ(piece.Size(), kScratchSize - 1);

  char none = 'x';
  TextWriter empty(&none, 0);
  empty.Append("a");
  EXPECT_EQ(none, 'x');
  EXPECT_TRUE(empty.Cut());
}

// Pieces of every length up to past the longest copied as fixed moves, from
// a heap block of exactly their size (the address sanitizer reports a read
// past it), after a prefix of every alignment: each lands exactly, with its
// NUL and nothing written after it.
TEST(TextWriterTest, PiecesOfEveryLengthCopyExactly) {
  for (std::size_t prefix = 0; prefix < 8; ++prefix) {
    for (std::size_t n = 0; n <= 70; ++n) {
      const std::unique_ptr<char[]> piece(new char[n]);
      for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('A' + (i * 7 + n) % 26);
      char buffer[96];
      std::memset(buffer, '#', sizeof buffer);
      TextWriter out(buffer, 90);
      out.Append(std::string(prefix, '-'));
      out.Append(std::string_view(piece.get(), n));
      const std::string expected = std::string(prefix, '-') + std::string(piece.get(), n);
      EXPECT_EQ(out.View(), expected) << prefix << " + " << n;
      EXPECT_EQ(buffer[expected.size()], '\0');
      EXPECT_EQ(buffer[expected.size() + 1], '#') << prefix << " + " << n;
    }
  }
}

TEST(TextWriterTest, NulCharacterEndsThePiece) {
  Scratch piece;
  Fill(piece, "%c%c", 0, 'E');
  EXPECT_EQ(piece.View(), "");
  piece.Clear();
  Fill(piece, "Bank %c, more", 'A');
  EXPECT_EQ(piece.View(), "Bank A, more");
  piece.Clear();
  Fill(piece, "Bank %c, more", 0);
  EXPECT_EQ(piece.View(), "Bank ");
}

// A split template cut at every size of buffer prints what its string form
// prints, and leaves every byte after the final NUL as it was: templates
// that begin and end with a conversion (empty literals), hold "%%", long
// literals and every form of conversion, with a text that is affixed, joined
// or empty.
TEST(FillTest, SplitTemplatesCutAtEveryRoomAsTheStringForm) {
  static constexpr Affix kFrame{"<", ">"};
  const Joined joined = [] {
    Joined pieces;
    pieces.Add("Chassis A, ").Add("Slot ").Add("7");
    pieces.limit = 15;  // (cut inside the second piece)
    return pieces;
  }();
  const struct {
    Template split;
    const char* text;
  } templates[] = {
      {"%s%s%%%u", "%s%s%%%u"},
      {"%02X%08X%s", "%02X%08X%s"},
      {"A literal longer than thirty-two characters: %s, then %5u and %c",
       "A literal longer than thirty-two characters: %s, then %5u and %c"},
      {"(%s|%.2s|%3s|%d|%x)%%", "(%s|%.2s|%3s|%d|%x)%%"},
  };
  const Affixed affixed{&kFrame, "framed"};
  const Arg args[][5] = {
      {Arg(affixed), Arg(joined), Arg(200u)},
      {Arg(0xABu), Arg(0x1234ABCDu), Arg("")},
      {Arg("middle"), Arg(42u), Arg('Z')},
      {Arg(joined), Arg("abc"), Arg("z"), Arg(-5), Arg(0xBEEFu)},
  };
  for (std::size_t t = 0; t < std::size(templates); ++t) {
    for (std::size_t capacity = 1; capacity <= 96; ++capacity) {
      char split_buffer[100];
      char string_buffer[100];
      std::memset(split_buffer, '#', sizeof split_buffer);
      std::memset(string_buffer, '#', sizeof string_buffer);
      TextWriter split(split_buffer, capacity);
      TextWriter string(string_buffer, capacity);
      split.Append("-");
      string.Append("-");
      FillSplit(split, templates[t].split, args[t]);
      FillTemplate(string, templates[t].text, args[t]);
      ASSERT_EQ(split.View(), string.View()) << templates[t].text << " in " << capacity;
      EXPECT_EQ(split.Cut(), string.Cut()) << templates[t].text << " in " << capacity;
      EXPECT_EQ(split_buffer[split.Size()], '\0');
      for (std::size_t i = split.Size() + 1; i < sizeof split_buffer; ++i) {
        ASSERT_EQ(split_buffer[i], '#') << templates[t].text << " in " << capacity << " at " << i;
      }
    }
  }
}

TEST(SharedElementsTest, PortSideAndLabel) {
  const struct {
    int first;
    int second;
    const char* port;
  } ports[] = {{'1', 'E', "1E"}, {'2', 0, "2"}, {0, 'E', ""}, {0, 0, ""}};
  for (const auto& p : ports) {
    const B bytes({0, p.first, p.second});
    EXPECT_EQ(PortText(EventData(bytes.data()), 1), p.port);
  }
  const B last = B({}).FillTo('P');
  EXPECT_EQ(PortText(EventData(last.data()), kEventDataSize - 1), "P");
  EXPECT_EQ(PortText(EventData(last.data()), kEventDataSize), "");

  EXPECT_EQ(StorageEnclosureSide(2), "External");
  EXPECT_EQ(StorageEnclosureSide(3), "Internal");
  EXPECT_EQ(StorageEnclosureSide(1), "");
  EXPECT_EQ(StorageEnclosureSide(4), "");

  EXPECT_EQ(ExternalChassisLabel("Rack 2", 7), "Rack 2");
  EXPECT_EQ(ExternalChassisLabel("", 7), "7");
  EXPECT_EQ(ExternalChassisLabel("", 255), "Unknown");
}

TEST(SharedElementsTest, EnclosureKinds) {
  const struct {
    int byte0;
    int byte1;
    EnclosureKind kind;
  } cases[] = {
      {1, 0, EnclosureKind::kServer},
      {1, 1, EnclosureKind::kExternalChassis},
      {1, 255, EnclosureKind::kExternalChassis},
      {2, 0, EnclosureKind::kExternalStorage},
      {3, 9, EnclosureKind::kInternalStorage},
      {4, 0, EnclosureKind::kBladeEnclosure},
      {5, 0, EnclosureKind::kPowerEnclosure},
      {0, 0, EnclosureKind::kNone},
      {6, 0, EnclosureKind::kNone},
      {255, 0, EnclosureKind::kNone},
  };
  for (const auto& c : cases) {
    const B bytes({c.byte0, c.byte1});
    EXPECT_EQ(GetEnclosureKind(EventData(bytes.data())), c.kind) << c.byte0 << "," << c.byte1;
  }
}

TEST(SharedElementsTest, FormatEnclosureId) {
  const struct {
    const char* identity;
    std::string expected;
  } cases[] = {
      {"ABCDEFGHIJKLMNOPQRS", "Enclosure Serial Number ABCDEFGHIJKLMNOP"},
      {"7x", "Enclosure Serial Number 7x"},
      {"z", "Enclosure Serial Number z"},
      {"", "Enclosure Address 012A"},
      {" SN", "Enclosure Address 012A"},
      {"-SN", "Enclosure Address 012A"},
      {"\xC4SN", "Enclosure Address 012A"},  // not an ASCII letter
  };
  const B bytes({4, 0x01, 0x2A});
  for (const auto& c : cases) {
    Scratch scratch;
    scratch.Append("stale");
    EXPECT_EQ(FormatEnclosureId(c.identity, EventData(bytes.data()), scratch), c.expected)
        << c.identity;
  }
}

TEST(SharedElementsTest, GetFailureName) {
  const struct {
    BYTE code;
    const char* name;
  } cases[] = {
      {0, "General Failure"},
      {1, "BIST Failure"},
      {2, "Fan Failure"},
      {3, "Unknown Failure"},
      {4, "Unknown Failure"},
      {5, "EPROM Failure"},
      {6, "VREF Failure"},
      {7, "DAC Failure"},
      {8, "RAM Test Failed"},
      {9, "Voltage Channel Failure"},
      {10, "Unknown Failure"},
      {11, "Unknown Failure"},
      {12, "Give Up On Startup"},
      {13, "NVRAM Invalid"},
      {14, "Calibration Table Invalid"},
      {15, "Unknown Failure"},
      {254, "Unknown Failure"},
      {255, "No Error"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFailureName(c.code), c.name) << int{c.code};
}

TEST(SharedElementsTest, CollapseWhitespace) {
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"  A \t B  ", "A B"},
      {"   ", ""},
      {"", ""},
      {"A", "A"},
      {"\r\n\v\fPOST\t\t1785\n", "POST 1785"},
      {"one  two   three", "one two three"},
  };
  for (const auto& c : cases) {
    Scratch out;
    EXPECT_EQ(CollapseWhitespace(out, c.source), c.expected) << '"' << c.source << '"';
  }
  // Cut to the destination like any other text.
  TextBuffer<6> small;
  EXPECT_EQ(CollapseWhitespace(small, "  ab   cd  ef "), "ab cd");
}

TEST(SharedElementsTest, FormatStorageLocation) {
  const struct {
    B data;
    std::string expected;
  } cases[] = {
      {B({2, 3}).Str("").Str(""), "Slot 3"},
      {B({2, 255}).Str("").Str(""), "Slot Unknown"},
      {B({2, 3}).Str("Rack 1").Str("Bay 4"), "Chassis Rack 1, Bay 4"},
      {B({2, 3}).Str("Rack 1").Str(""), "Chassis Rack 1, Slot 3"},
      {B({2, 3}).Str("").Str("Bay 4"), "Bay 4"},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    EXPECT_EQ(FormatStorageLocation(scratch, 2, EventData(c.data.data())), c.expected);
  }
}

// The storage location filled in place of its "%s" prints what the text put
// together in a buffer of `limit + 1` bytes printed: the same pieces, the
// same cut, widths and precisions over the whole text, and the description's
// own cut behind it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
TEST(SharedElementsTest, StorageLocationFillsInPlaceAsItsBufferDid) {
  const std::string long_name(70, 'N');
  const struct {
    B data;
    std::string whole;  // the location before any cut
  } locations[] = {
      {B({2, 3}).Str("").Str(""), "Slot 3"},
      {B({2, 3}).Str("Rack 1").Str(""), "Chassis Rack 1, Slot 3"},
      {B({2, 255}).Str("Rack 1").Str(""), "Chassis Rack 1, Slot Unknown"},
      {B({2, 3}).Str("Rack 1").Str("Bay 4"), "Chassis Rack 1, Bay 4"},
      {B({2, 3}).Str(long_name).Str(""), "Chassis " + long_name + ", Slot 3"},
      {B({2, 3}).Str("").Str(long_name), long_name},
  };
  const struct {
    const char* text;
    const Template& split;
  } templates[] = {
      {"(%s)", "(%s)"_template},
      {"[%.12s]", "[%.12s]"_template},
      {"[%30s]", "[%30s]"_template},
  };
  for (const auto& location : locations) {
    const EventData d(location.data.data());
    for (const std::size_t limit : {kScratchSize - 1, kDescriptionSize - 1}) {
      const std::string cut = location.whole.substr(0, limit);
      for (const auto& tmpl : templates) {
        for (const std::size_t capacity : {std::size_t{24}, kDescriptionSize}) {
          char expected[512];
          std::snprintf(expected, sizeof expected, tmpl.text, cut.c_str());
          expected[capacity - 1] = '\0';
          std::string split_buffer(capacity, '\xAA');
          std::string string_buffer(capacity, '\xAA');
          TextWriter split(split_buffer.data(), capacity);
          TextWriter string(string_buffer.data(), capacity);
          Fill(split, tmpl.split, StorageLocation(2, d, limit));
          Fill(string, tmpl.text, StorageLocation(2, d, limit));
          EXPECT_EQ(split.View(), expected)
              << tmpl.text << " of " << location.whole << ", " << limit;
          EXPECT_EQ(string.View(), expected)
              << tmpl.text << " of " << location.whole << ", " << limit;
        }
      }
    }
  }
}
#pragma GCC diagnostic pop

TEST(SharedElementsTest, EnclosureIdentityFillsInPlace) {
  const struct {
    B data;
    std::string expected;
  } cases[] = {
      {B({4, 0x01, 0x2A}).Str(""), "<Enclosure Address 012A>"},
      {B({5, 0xAB, 0xCD}).Str("-SN"), "<Enclosure Address ABCD>"},
      {B({5, 0xFF, 0xFF}).Str("ABCDEFGHIJKLMNOPQRS"), "<Enclosure Serial Number ABCDEFGHIJKLMNOP>"},
      {B({4, 0x01, 0x2A}).Str("7x"), "<Enclosure Serial Number 7x>"},
      {B({3, 0x01, 0x2A}).Str("7x"), "<>"},  // not kind 4 or 5: no identity
  };
  for (const auto& c : cases) {
    const EventData d(c.data.data());
    ArgList args;
    AddressDigits digits;
    AddEnclosureIdentity(args, GetEnclosureKind(d), d, 3, digits);
    Scratch out;
    Fill(out, "<%s>"_template, args);
    EXPECT_EQ(out.View(), c.expected);
  }
}

TEST(SharedElementsTest, PlaceAndIdentityArgumentsByKind) {
  const struct {
    B data;
    std::string expected;
  } cases[] = {
      {B({1, 0}).Str("ignored"), "[][]"},
      {B({1, 4}).Str(""), "[4][]"},
      {B({1, 4}).Str("Lab"), "[Lab][]"},
      {B({2, 4}).Str("Lab"), "[Chassis Lab, ][4]"},
      {B({3, 4}).Str(""), "[][4]"},
      {B({4, 0}).Str(""), "[Enclosure Address 0000][]"},
      {B({5, 0}).Str("SN5"), "[Enclosure Serial Number SN5][]"},
  };
  for (const auto& c : cases) {
    const EventData d(c.data.data());
    const EnclosureKind kind = GetEnclosureKind(d);
    ArgList args;
    Scratch identity;
    AddEnclosurePlace(args, kind, d, 2);
    AddEnclosureIdentity(args, kind, d, 2, identity);
    Scratch out;
    Fill(out, "[%s][%s]", args);
    EXPECT_EQ(out.View(), c.expected);
  }
}

}  // namespace
}  // namespace zx::mgmtlog::testing
