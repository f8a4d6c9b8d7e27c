// Shared reading and writing rules of the event decoder (see event_text.h).
#include "zxwmisys/mgmtlog/event_text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zx::mgmtlog {
namespace {

// The white space of the C locale, as a table of the 256 byte values.
constexpr std::array<bool, 256> kWhiteSpace = [] {
  std::array<bool, 256> table{};
  for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'})
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();
constexpr bool IsWhiteSpace(char c) noexcept { return kWhiteSpace[static_cast<unsigned char>(c)]; }

constexpr bool IsAsciiAlphanumeric(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Digits of `value` in base 10, at least `min_digits` of them (leading
// zeros), written backwards from `end`.
// (Two digits at a time from a table of the hundred pairs.)
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (unsigned v = 0; v < 100; ++v) {
    pairs[std::size_t{2} * v] = static_cast<char>('0' + v / 10);
    pairs[std::size_t{2} * v + 1] = static_cast<char>('0' + v % 10);
  }
  return pairs;
}();

char* FormatDecimal(std::uint64_t value, std::size_t min_digits, char* end) noexcept {
  char* p = end;
  while (value >= 100) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (value >= 10) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * value], 2);
  } else {
    *--p = static_cast<char>('0' + value);
  }
  while (static_cast<std::size_t>(end - p) < min_digits) *--p = '0';
  return p;
}

// The two hexadecimal digits of every byte value, upper and lower case.
struct HexPairs {
  char upper[256][2];
  char lower[256][2];
};
constexpr HexPairs kHexPairs = [] {
  HexPairs pairs{};
  for (unsigned v = 0; v < 256; ++v) {
    pairs.upper[v][0] = "0123456789ABCDEF"[v >> 4];
    pairs.upper[v][1] = "0123456789ABCDEF"[v & 0xF];
    pairs.lower[v][0] = "0123456789abcdef"[v >> 4];
    pairs.lower[v][1] = "0123456789abcdef"[v & 0xF];
  }
  return pairs;
}();

// The same in base 16, a byte (two digits, or two zeros) at a time.
char* FormatHex(std::uint64_t value, std::size_t min_digits, bool upper, char* end) noexcept {
  const auto& pairs = upper ? kHexPairs.upper : kHexPairs.lower;
  char* p = end;
  do {
    p -= 2;
    std::memcpy(p, pairs[value & 0xFF], 2);
    value >>= 8;
  } while (value != 0 || static_cast<std::size_t>(end - p) < min_digits);
  // A leading zero beyond both the digits and the minimum.
  if (*p == '0' && p + 1 < end && static_cast<std::size_t>(end - p) > min_digits) ++p;
  return p;
}

// Numbers are formatted into a buffer of this size: the digits of 64 bits and
// the zeros of a template's widest field.
constexpr std::size_t kMaxFieldWidth = 64;
constexpr std::size_t kNumberSize = kMaxFieldWidth + 24;

}  // namespace

// ---------------------------------------------------------------------------
// TextWriter

void TextWriter::Clear() noexcept {
  size_ = 0;
  room_ = capacity_;
  ended_ = false;
  cut_ = false;
  if (capacity_ > 0) buffer_[0] = '\0';
}

void TextWriter::AppendSlow(std::string_view text) noexcept {
  if (ended_ || text.empty()) return;
  if (capacity_ == 0) {
    cut_ = true;
    return;
  }
  const std::size_t room = capacity_ - 1 - size_;
  std::size_t n = text.size();
  if (n > room) {
    n = room;
    cut_ = true;
  }
  std::memcpy(buffer_ + size_, text.data(), n);
  size_ += n;
  room_ = capacity_ - size_;
  buffer_[size_] = '\0';
}

void TextWriter::AppendChar(char c) noexcept {
  if (c == '\0') {
    End();
    return;
  }
  Append(std::string_view(&c, 1));
}

// Fills in blocks of up to 16 characters, so a count of 40 goes out as 16, 16 and 8. Append does
// the bounds check for each block.
void TextWriter::Pad(std::size_t count, char fill) noexcept {
  char block[16];
  std::memset(block, fill, sizeof block);
  while (count > 0) {
    const std::size_t n = count < sizeof block ? count : sizeof block;
    Append(std::string_view(block, n));
    count -= n;
  }
}

void TextWriter::AppendNumber(std::string_view digits, std::size_t pad, char fill,
                              char sign) noexcept {
  if (sign != 0 && fill == '0') Append(std::string_view(&sign, 1));
  Pad(pad, fill);
  if (sign != 0 && fill != '0') Append(std::string_view(&sign, 1));
  Append(digits);
}

// Zero padding is formatted as leading digits, so that the common forms
// ("%08X", "%02X") are one piece; blank padding, and widths past a
// template's, go through AppendNumber.
void TextWriter::AppendUnsigned(std::uint64_t value, unsigned width, bool zero_pad) noexcept {
  char digits[kNumberSize];
  char* end = digits + sizeof digits;
  const bool zeros = zero_pad && width <= kMaxFieldWidth;
  char* begin = FormatDecimal(value, zeros ? width : 0, end);
  const auto size = static_cast<std::size_t>(end - begin);
  if (width <= size) {
    Append(std::string_view(begin, size));
    return;
  }
  AppendNumber(std::string_view(begin, size), width - size, zero_pad ? '0' : ' ', 0);
}

void TextWriter::AppendSigned(std::int64_t value, unsigned width, bool zero_pad) noexcept {
  const bool negative = value < 0;
  // Negate through the unsigned type so that the most negative value works.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  char digits[kNumberSize];
  char* end = digits + sizeof digits;
  const std::size_t sign = negative ? 1 : 0;
  const bool zeros = zero_pad && width <= kMaxFieldWidth;
  char* begin = FormatDecimal(magnitude, zeros && width > sign ? width - sign : 0, end);
  const std::size_t size = static_cast<std::size_t>(end - begin) + sign;
  if (width <= size) {  // always so with zeros
    if (negative) *--begin = '-';
    Append(std::string_view(begin, size));
    return;
  }
  AppendNumber(std::string_view(begin, size - sign), width - size, zero_pad ? '0' : ' ',
               negative ? '-' : 0);
}

void TextWriter::AppendHex(std::uint64_t value, unsigned width, bool upper,
                           bool zero_pad) noexcept {
  char digits[kNumberSize];
  char* end = digits + sizeof digits;
  const bool zeros = zero_pad && width <= kMaxFieldWidth;
  char* begin = FormatHex(value, zeros ? width : 0, upper, end);
  static_assert(kNumberSize >= kMaxFieldWidth + 2);  // (two digits at a time)
  const auto size = static_cast<std::size_t>(end - begin);
  if (width <= size) {
    Append(std::string_view(begin, size));
    return;
  }
  AppendNumber(std::string_view(begin, size), width - size, zero_pad ? '0' : ' ', 0);
}

// ---------------------------------------------------------------------------
// Templates

namespace {

// Prints one argument by its conversion. An argument of the other sort (a
// text for "%u", a number for "%s") prints nothing.
void FillConversion(TextWriter& out, const Template::Slot& c, const Arg& arg) noexcept {
  if (const Joined* joined = arg.joined()) {
    // A width or precision applies to the whole text.
    TextBuffer<kDescriptionSize> text;
    joined->AppendTo(text);
    FillConversion(out, c, Arg(text.View()));
    return;
  }
  const bool is_text = arg.IsText();
  if (c.type == 's') {
    if (!is_text) return;
    std::string_view text = arg.text();
    if (c.has_precision && text.size() > c.precision) text = text.substr(0, c.precision);
    if (arg.kind() == Arg::Kind::kAffixed) {
      if (text.empty()) return;
      out.Append(arg.before());
      out.Append(text);
      out.Append(arg.after());
      return;
    }
    if (c.width > text.size()) {
      for (std::size_t i = text.size(); i < c.width; ++i) out.Append(" ");
    }
    out.Append(text);
    return;
  }
  if (is_text) return;
  switch (c.type) {
    case 'u':
      out.AppendUnsigned(arg.bits(), c.width, c.zero_pad);
      break;
    case 'd':
      out.AppendSigned(static_cast<std::int32_t>(arg.bits()), c.width, c.zero_pad);
      break;
    case 'c':
      out.AppendChar(static_cast<char>(arg.bits() & 0xFF));
      break;
    case 'X':
      out.AppendHex(arg.bits(), c.width, true, c.zero_pad);
      break;
    case 'x':
      out.AppendHex(arg.bits(), c.width, false, c.zero_pad);
      break;
    default:
      break;
  }
}

// The text of a number conversion of a template ("%u", "%05d", "%08X"),
// formatted before `end`, kNumberSize bytes; false for a form the writer
// pads with blanks ("%5u" of a shorter number) and for "%c".
bool FormatNumberPiece(const Template::Slot& c, std::uint32_t bits, char* end,
                       std::string_view& text) noexcept {
  const std::size_t zeros = c.zero_pad ? c.width : 0;  // at most kMaxFieldWidth
  char* begin = nullptr;
  switch (c.type) {
    case 'u':
      begin = FormatDecimal(bits, zeros, end);
      break;
    case 'd': {
      const auto value = static_cast<std::int32_t>(bits);
      const bool negative = value < 0;
      const std::uint64_t magnitude =
          negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
      begin = FormatDecimal(magnitude, negative && zeros > 0 ? zeros - 1 : zeros, end);
      if (negative) *--begin = '-';
      break;
    }
    case 'X':
    case 'x':
      begin = FormatHex(bits, zeros, c.type == 'X', end);
      break;
    default:
      return false;
  }
  const auto size = static_cast<std::size_t>(end - begin);
  if (size < c.width) return false;
  text = std::string_view(begin, size);
  return true;
}

}  // namespace

// The pieces that fit go straight into the buffer with the writer's size
// and room held in registers; a piece that does not fit, and a conversion
// that formats its argument, go through the writer, whose fields are
// written back first and read again after.
void FillSplit(TextWriter& out, const Template& tmpl, std::span<const Arg> args) noexcept {
  using Op = Template::Op;
  const char* const text = tmpl.text_;
  char* const buffer = out.buffer_;
  // The write position and where the room ends: a piece fits when it is
  // shorter than the room, so that the final NUL still fits behind it (the
  // room is empty once the text has ended).
  char* at = buffer + out.size_;
  char* stop = at + out.room_;
  const auto store = [&] {
    out.size_ = static_cast<std::size_t>(at - buffer);
    out.room_ = static_cast<std::size_t>(stop - at);
    if (out.size_ < out.capacity_) *at = '\0';
  };
  const auto load = [&] {
    at = buffer + out.size_;
    stop = at + out.room_;
  };
  const auto slow = [&](const char* data, std::size_t n) {
    store();
    out.AppendSlow(std::string_view(data, n));
    load();
  };
  const auto put = [&](const char* data, std::size_t n) {
    if (n < static_cast<std::size_t>(stop - at)) {
      if (n == 0) return;
      CopyPiece(at, data, n);
      at += n;
      return;
    }
    slow(data, n);
  };
  const Arg* next_arg = args.data();
  const Arg* const args_end = next_arg + args.size();
  for (const Template::Slot* slot = tmpl.slots_.data();; ++slot) {
    // The literal: one that fits is copied even when empty (its offset then
    // points at the text's first character, and the byte written at the
    // write position is written over by what follows or by the final NUL).
    const std::size_t n = slot->literal_size;
    if (n < static_cast<std::size_t>(stop - at)) {
      CopyPiece(at, text + slot->literal_begin, n);
      at += n;
    } else if (n != 0) {
      slow(text + slot->literal_begin, n);
    }
    const Op op = slot->op;
    if (op <= Op::kLiteral) {
      if (op == Op::kEnd) break;
      continue;
    }
    // A conversion without an argument prints nothing; surplus arguments
    // are ignored.
    if (next_arg == args_end) continue;
    const Arg& arg = *next_arg++;
    const Arg::Kind kind = arg.kind_;
    const std::uint32_t bits = arg.size_;
    // A plain text, the most common argument, before the other forms.
    if (op == Op::kText && kind == Arg::Kind::kText) {
      put(arg.data_, bits);
      continue;
    }
    switch (op) {
      case Op::kText:
        if (kind == Arg::Kind::kText) {
          put(arg.data_, bits);
        } else if (kind == Arg::Kind::kAffixed) {
          if (bits == 0) break;
          put(arg.affix_->before.data(), arg.affix_->before.size());
          put(arg.data_, bits);
          put(arg.affix_->after.data(), arg.affix_->after.size());
        } else if (kind == Arg::Kind::kJoined) {
          const Joined& joined = *arg.joined_;
          std::size_t left = joined.limit;
          for (std::size_t i = 0; i < joined.count; ++i) {
            const std::size_t size = std::min(joined.pieces[i].size(), left);
            put(joined.pieces[i].data(), size);
            left -= size;
          }
        }
        // (A number prints nothing for "%s".)
        break;
      case Op::kByteDecimal:
        // A byte in plain decimal, the most common number of a description,
        // is one look-up in the table of byte texts.
        if (kind < Arg::Kind::kUnsigned) break;
        if (bits < 256) {
          put(detail::kDecimalTexts.text[bits], detail::kDecimalTexts.size[bits]);
          break;
        }
        goto number;
      case Op::kHexByte:
        // So are the hexadecimal bytes and words of the details ("%02X",
        // "%08X"): their digits, at most the width, come from the table of
        // the byte values' digit pairs.
        if (kind < Arg::Kind::kUnsigned) break;
        if (bits < 256) {
          put(kHexPairs.upper[bits], 2);
          break;
        }
        goto number;
      case Op::kHexDword: {
        if (kind < Arg::Kind::kUnsigned) break;
        char digits[8];
        FormatHexDword(bits, digits);
        put(digits, sizeof digits);
        break;
      }
      case Op::kNumber:
      number : {
        if (kind < Arg::Kind::kUnsigned) break;
        char number[kNumberSize];
        std::string_view digits;
        if (FormatNumberPiece(*slot, bits, number + sizeof number, digits)) {
          put(digits.data(), digits.size());
          break;
        }
        store();
        FillConversion(out, *slot, arg);
        load();
        break;
      }
      default:
        store();
        FillConversion(out, *slot, arg);
        load();
        break;
    }
  }
  store();
}

void FillTemplate(TextWriter& out, std::string_view tmpl, std::span<const Arg> args) noexcept {
  std::size_t next_arg = 0;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const std::size_t percent = tmpl.find('%', pos);
    if (percent == std::string_view::npos) {
      out.Append(tmpl.substr(pos));
      return;
    }
    out.Append(tmpl.substr(pos, percent - pos));
    Conversion c;
    if (!ParseConversion(tmpl, percent, c)) {
      // Not a conversion we know: print the rest as it stands rather than
      // guess at it (a table's templates do not compile with one).
      out.Append(tmpl.substr(percent));
      return;
    }
    pos = percent + c.length;
    if (c.type == '%') {
      out.Append("%");
      continue;
    }
    if (next_arg >= args.size()) continue;
    Template::Slot slot;
    slot.type = c.type;
    slot.zero_pad = c.zero_pad;
    slot.has_precision = c.has_precision;
    slot.width = static_cast<std::uint8_t>(c.width);
    slot.precision = static_cast<std::uint8_t>(c.precision);
    FillConversion(out, slot, args[next_arg++]);
  }
}

// ---------------------------------------------------------------------------
// Shared text elements

std::string_view ExternalChassisLabel(std::string_view chassis_name, BYTE chassis_number) noexcept {
  if (!chassis_name.empty()) return chassis_name;
  // No name and no number: "Unknown", the number rule's text for 255.
  return NumberText(chassis_number);
}

// Gives one or two characters straight from the record: the bytes '2' and 'E' give "2E", and '2'
// followed by 0 gives "2". A zero first byte gives an empty text.
std::string_view PortText(EventData data, std::size_t offset) noexcept {
  if (offset >= kEventDataSize) return {};
  const char* start = reinterpret_cast<const char*>(data.data() + offset);
  if (data.Byte(offset) == 0) return {};
  if (data.Byte(offset + 1) == 0 || offset + 1 >= kEventDataSize) return {start, 1};
  return {start, 2};
}

std::string_view StorageEnclosureSide(BYTE kind) noexcept {
  switch (kind) {
    case 2:
      return "External";
    case 3:
      return "Internal";
    default:
      return {};
  }
}

void FormatHexDword(DWORD value, char* to) noexcept {
  for (int shift = 24; shift >= 0; shift -= 8, to += 2) {
    std::memcpy(to, kHexPairs.upper[(value >> shift) & 0xFF], 2);
  }
}

Affixed EnclosureIdentity(std::string_view identity, EventData data,
                          AddressDigits& digits) noexcept {
  // ("Enclosure Serial Number %.16s" and "Enclosure Address %04X".)
  static constexpr Affix kSerialNumber{"Enclosure Serial Number ", ""};
  static constexpr Affix kAddress{"Enclosure Address ", ""};
  if (!identity.empty() && IsAsciiAlphanumeric(identity.front())) {
    return {&kSerialNumber, identity.substr(0, 16)};
  }
  const WORD address = data.EnclosureAddress();
  std::memcpy(digits.text, kHexPairs.upper[address >> 8], 2);
  std::memcpy(digits.text + 2, kHexPairs.upper[address & 0xFF], 2);
  return {&kAddress, std::string_view(digits.text, sizeof digits.text)};
}

std::string_view FormatEnclosureId(std::string_view identity, EventData data,
                                   TextWriter& scratch) noexcept {
  scratch.Clear();
  AddressDigits digits;
  const Affixed text = EnclosureIdentity(identity, data, digits);
  scratch.Append(text.affix->before);
  scratch.Append(text.text);
  return scratch.View();
}

std::string_view GetFailureName(BYTE code) noexcept {
  // Codes in the gaps, such as 3 or 10, give "Unknown Failure". Here 255 has a name of its own and
  // does not follow the number rule.
  static constexpr CodeName kFailureNames[] = {
      {0, "General Failure"},
      {1, "BIST Failure"},
      {2, "Fan Failure"},
      {5, "EPROM Failure"},
      {6, "VREF Failure"},
      {7, "DAC Failure"},
      {8, "RAM Test Failed"},
      {9, "Voltage Channel Failure"},
      {12, "Give Up On Startup"},
      {13, "NVRAM Invalid"},
      {14, "Calibration Table Invalid"},
      {255, "No Error"},
  };
  return NameOf(kFailureNames, code, "Unknown Failure");
}

// Appends source with each run of white space reduced to one blank and none at either end: "  a \t
// b " becomes "a b". The destination is not cleared first, so the returned view also holds any
// text already there.
std::string_view CollapseWhitespace(TextWriter& destination, std::string_view source) noexcept {
  bool pending_blank = false;
  bool any = false;
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (IsWhiteSpace(source[i])) {
      if (i > run_start) {
        if (pending_blank) destination.Append(" ");
        destination.Append(source.substr(run_start, i - run_start));
        any = true;
      }
      // A blank is owed only once a word has been written, which drops leading white space. It is
      // paid just before the next word, so trailing white space is dropped as well.
      pending_blank = any;
      run_start = i + 1;
    }
  }
  if (run_start < source.size()) {
    if (pending_blank) destination.Append(" ");
    destination.Append(source.substr(run_start));
  }
  return destination.View();
}

void Joined::AppendTo(TextWriter& out) const noexcept {
  std::size_t left = limit;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = std::min(pieces[i].size(), left);
    out.Append(pieces[i].substr(0, n));
    left -= n;
  }
}

Joined StorageLocation(std::size_t strings, EventData data, std::size_t limit) noexcept {
  Joined location;
  location.limit = limit;
  const std::string_view chassis_name = data.String(strings);
  const std::string_view slot_name = data.StringAfter(strings);
  if (!chassis_name.empty()) {
    location.Add(kChassisPrefix.before).Add(chassis_name).Add(kChassisPrefix.after);
  }
  if (!slot_name.empty()) {
    location.Add(slot_name);
  } else {
    location.Add("Slot ").Add(NumberText(data.Byte(1)));
  }
  return location;
}

std::string_view FormatStorageLocation(TextWriter& destination, std::size_t strings,
                                       EventData data) noexcept {
  destination.Clear();
  StorageLocation(strings, data, kDescriptionSize).AppendTo(destination);
  return destination.View();
}

void AddEnclosurePlace(ArgList& args, EnclosureKind kind, EventData data, std::size_t s1) noexcept {
  if (kind == EnclosureKind::kExternalChassis || kind == EnclosureKind::kExternalStorage ||
      kind == EnclosureKind::kInternalStorage) {
    AddEnclosurePlace(args, kind, data, data.String(s1));
  }
}

void AddEnclosurePlace(ArgList& args, EnclosureKind kind, EventData data,
                       std::string_view s1_text) noexcept {
  switch (kind) {
    case EnclosureKind::kExternalChassis:
      args.Add(ExternalChassisLabel(s1_text, data.Byte(1)));
      break;
    case EnclosureKind::kExternalStorage:
    case EnclosureKind::kInternalStorage:
      args.Add(ChassisPrefix(s1_text));
      args.Add(NumberText(data.Byte(1)));
      break;
    default:
      break;
  }
}

void AddEnclosureIdentity(ArgList& args, EnclosureKind kind, EventData data, std::size_t s1,
                          TextWriter& scratch) noexcept {
  if (IsBladeOrPowerEnclosure(kind)) {
    // The argument is a view of scratch, so scratch must stay alive and unchanged until the
    // template has been filled.
    args.Add(FormatEnclosureId(data.String(s1), data, scratch));
  }
}

void AddEnclosureIdentity(ArgList& args, EnclosureKind kind, EventData data, std::size_t s1,
                          AddressDigits& digits) noexcept {
  if (IsBladeOrPowerEnclosure(kind)) {
    args.Add(EnclosureIdentity(data.String(s1), data, digits));
  }
}

void AddEnclosureIdentity(ArgList& args, EnclosureKind kind, EventData data,
                          std::string_view s1_text, AddressDigits& digits) noexcept {
  if (IsBladeOrPowerEnclosure(kind)) args.Add(EnclosureIdentity(s1_text, data, digits));
}

}  // namespace zx::mgmtlog
