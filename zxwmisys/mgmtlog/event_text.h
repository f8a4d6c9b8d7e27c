// Shared reading and writing rules of the event decoder.
//
// Every event family reads its record through `EventData` (all reads bounded
// by the variable-data block) and writes through `TextWriter` (every text cut
// to its buffer with its final NUL). Templates stay printf-style texts in the
// families' tables, exactly as they are printed; each is split into its
// literal pieces and conversions when the program is compiled (`Template`),
// so that `Fill` only copies pieces and formats arguments: no parsing, no
// heap and no snprintf on the decode path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "compat/com/types.h"

namespace zx::mgmtlog {

// A management-log record as the reader keeps it: at most 256 bytes, the
// 28-byte header, then the event's variable data. Bytes past the record's end
// are zero.
inline constexpr std::size_t kRecordSize = 256;
inline constexpr std::size_t kEventClassOffset = 8;
inline constexpr std::size_t kEventCodeOffset = 10;
inline constexpr std::size_t kEventDataOffset = 28;
inline constexpr std::size_t kEventDataSize = kRecordSize - kEventDataOffset;  // 228

// The buffer every family function writes into holds this many bytes,
// the final NUL included (the dispatcher guarantees it).
inline constexpr std::size_t kDescriptionSize = 256;
// Pieces formatted apart from the final text live in buffers of this size.
inline constexpr std::size_t kScratchSize = 64;

inline constexpr std::string_view kUnknownText = "Unknown";

// ---------------------------------------------------------------------------
// Reading the variable data.

// A bounded view of the variable data: `kEventDataSize` bytes from the
// pointer given. Every read past the block yields zero bytes, which is what a
// read past the record's end yields inside the zero-filled record buffer.
class EventData {
 public:
  explicit constexpr EventData(const BYTE* data) noexcept : data_(data) {}

  constexpr BYTE Byte(std::size_t offset) const noexcept {
    return offset < kEventDataSize ? data_[offset] : BYTE{0};
  }
  // Little-endian, unaligned.
  constexpr WORD Word(std::size_t offset) const noexcept {
    return static_cast<WORD>(Byte(offset) | (Byte(offset + 1) << 8));
  }
  constexpr DWORD Dword(std::size_t offset) const noexcept {
    return static_cast<DWORD>(Word(offset)) | (static_cast<DWORD>(Word(offset + 2)) << 16);
  }
  // Big-endian, first byte most significant (the node-controller details).
  constexpr WORD BigWord(std::size_t offset) const noexcept {
    return static_cast<WORD>((Byte(offset) << 8) | Byte(offset + 1));
  }
  constexpr DWORD BigDword(std::size_t offset) const noexcept {
    return (static_cast<DWORD>(BigWord(offset)) << 16) | BigWord(offset + 2);
  }
  // The enclosure address of kinds 4 and 5: byte 1 high, byte 2 low.
  constexpr WORD EnclosureAddress() const noexcept { return BigWord(1); }

  // The NUL-terminated string at `offset`. A string that runs to the end of
  // the block ends there; a string that would begin at or past the end is
  // empty.
  std::string_view String(std::size_t offset) const noexcept {
    if (offset >= kEventDataSize) return {};
    const char* start = reinterpret_cast<const char*>(data_ + offset);
    const std::size_t room = kEventDataSize - offset;
    const void* nul = std::memchr(start, 0, room);
    const std::size_t size =
        nul == nullptr ? room : static_cast<std::size_t>(static_cast<const char*>(nul) - start);
    return {start, size};
  }
  // The offset right after the NUL of the string at `offset`, where the next
  // string of the event begins (may lie past the block: that string is empty).
  std::size_t NextString(std::size_t offset) const noexcept {
    if (offset >= kEventDataSize) return kEventDataSize;
    return offset + String(offset).size() + 1;
  }
  // The string that follows the one at `offset` (the extra remark after S1).
  std::string_view StringAfter(std::size_t offset) const noexcept {
    return String(NextString(offset));
  }
  // The same when the string at `offset` has been read already (`first`).
  std::string_view StringAfter(std::size_t offset, std::string_view first) const noexcept {
    return offset >= kEventDataSize ? std::string_view() : String(offset + first.size() + 1);
  }

  const BYTE* data() const noexcept { return data_; }

 private:
  const BYTE* data_;
};

// The number rule: 255 means "not known" and prints "Unknown", any other
// value prints in unsigned decimal. (A byte printed as a plain number is
// passed to "%u" or "%d" directly instead.)
namespace detail {
// The texts of all 256 byte values, built at compile time so that the number
// rule and the temperature form cost one table look-up.
struct ByteTexts {
  char text[256][8];
  std::uint8_t size[256];
};
constexpr ByteTexts MakeByteTexts(std::string_view suffix) {
  ByteTexts t{};
  for (unsigned v = 0; v < 256; ++v) {
    char digits[3] = {};
    std::size_t n = 0;
    unsigned rest = v;
    do {
      digits[n++] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    std::size_t size = 0;
    while (n > 0) t.text[v][size++] = digits[--n];
    for (char c : suffix) t.text[v][size++] = c;
    t.size[v] = static_cast<std::uint8_t>(size);
  }
  return t;
}
inline constexpr ByteTexts kDecimalTexts = MakeByteTexts("");
inline constexpr ByteTexts kCelsiusTexts = MakeByteTexts("C");
}  // namespace detail

constexpr std::string_view NumberText(BYTE value) noexcept {
  if (value == 255) return kUnknownText;
  return {detail::kDecimalTexts.text[value], detail::kDecimalTexts.size[value]};
}
// A temperature byte in degrees Celsius: "%uC", 255 prints "Unknown".
constexpr std::string_view TemperatureText(BYTE value) noexcept {
  if (value == 255) return kUnknownText;
  return {detail::kCelsiusTexts.text[value], detail::kCelsiusTexts.size[value]};
}

// A dense name table indexed by a byte; an index past its end prints
// `beyond` ("Unknown" unless the family says otherwise).
constexpr std::string_view NameAt(std::span<const std::string_view> table, std::size_t index,
                                  std::string_view beyond = kUnknownText) noexcept {
  return index < table.size() ? table[index] : beyond;
}

// A sparse name table: code/text pairs, searched in order.
struct CodeName {
  unsigned code;
  std::string_view text;
};
constexpr std::string_view NameOf(std::span<const CodeName> table, unsigned code,
                                  std::string_view otherwise = kUnknownText) noexcept {
  for (const CodeName& entry : table) {
    if (entry.code == code) return entry.text;
  }
  return otherwise;
}

// ---------------------------------------------------------------------------
// Writing texts.

class Template;
class Arg;

// Copies `n` bytes, n > 0. The pieces of a description are short: up to 32
// bytes they move as two overlapping loads and stores of a fixed size, which
// the compiler turns into plain moves, instead of a call of memcpy.
inline void CopyPiece(char* to, const char* from, std::size_t n) noexcept {
  const auto copy_two = [&]<std::size_t k>() {
    char head[k];
    char tail[k];
    std::memcpy(head, from, k);
    std::memcpy(tail, from + n - k, k);
    std::memcpy(to, head, k);
    std::memcpy(to + n - k, tail, k);
  };
  if (n >= 16) {
    if (n > 32) {
      std::memcpy(to, from, n);
    } else {
      copy_two.template operator()<16>();
    }
  } else if (n >= 8) {
    copy_two.template operator()<8>();
  } else if (n >= 4) {
    copy_two.template operator()<4>();
  } else if (n >= 2) {
    copy_two.template operator()<2>();
  } else {
    *to = *from;
  }
}

// Appends to a caller's buffer of `capacity` bytes (the final NUL included).
// The text is NUL-terminated after every call; what does not fit is dropped
// and `Cut()` reports it. A NUL written as a character (`AppendChar`, the C
// rule of "%c") ends the text: nothing written afterwards shows.
class TextWriter {
 public:
  TextWriter(char* buffer, std::size_t capacity) noexcept
      : buffer_(buffer), capacity_(capacity), room_(capacity) {
    if (capacity_ > 0) buffer_[0] = '\0';
  }

  void Append(std::string_view text) noexcept {
    // The common case inline: the piece fits (room_ is 0 once the text has
    // ended). The rest, a piece to cut or a text that ended, is AppendSlow's.
    if (text.size() < room_) {
      if (text.empty()) return;  // (an empty view may have no data pointer)
      CopyPiece(buffer_ + size_, text.data(), text.size());
      size_ += text.size();
      room_ -= text.size();
      buffer_[size_] = '\0';
      return;
    }
    AppendSlow(text);
  }
  void AppendChar(char c) noexcept;
  // Decimal and hexadecimal numbers, right-aligned in `width` characters,
  // padded with zeros or blanks ("%08X", "%02x", "%5u").
  void AppendUnsigned(std::uint64_t value, unsigned width = 0, bool zero_pad = false) noexcept;
  void AppendSigned(std::int64_t value, unsigned width = 0, bool zero_pad = false) noexcept;
  void AppendHex(std::uint64_t value, unsigned width = 0, bool upper = true,
                 bool zero_pad = true) noexcept;
  // Ends the text here, as a NUL printed with "%c" does.
  void End() noexcept {
    ended_ = true;
    room_ = 0;
  }

  std::string_view View() const noexcept { return {buffer_, size_}; }
  operator std::string_view() const noexcept { return View(); }
  std::size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  bool Cut() const noexcept { return cut_; }
  // Back to the empty text (the buffer is reused).
  void Clear() noexcept;

 private:
  // Fills pieces in registers, and writes the fields back around the calls
  // it makes (see event_text.cpp).
  friend void FillSplit(TextWriter& out, const Template& tmpl, std::span<const Arg> args) noexcept;

  void AppendSlow(std::string_view text) noexcept;
  void Pad(std::size_t count, char fill) noexcept;
  // Appends a number already formatted: `digits` after `pad` characters of
  // `fill`, with `sign` (if not 0) before the zeros or after the blanks.
  void AppendNumber(std::string_view digits, std::size_t pad, char fill, char sign) noexcept;

  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  std::size_t room_;  // capacity_ - size_ while the text has not ended, else 0
  bool ended_ = false;
  bool cut_ = false;
};

namespace detail {
template <std::size_t N>
struct TextStorage {
  char text[N];
};
}  // namespace detail

// A writer with its own fixed buffer on the stack: the scratch pieces of
// 64 bytes and the larger work buffers some families keep. Not copyable (the
// writer points into the object).
template <std::size_t N>
class TextBuffer : private detail::TextStorage<N>, public TextWriter {
  static_assert(N > 0);

 public:
  TextBuffer() noexcept : TextWriter(this->text, N) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
};
using Scratch = TextBuffer<kScratchSize>;

// The writer over a family's output buffer (`kDescriptionSize` bytes).
inline TextWriter DescriptionWriter(char* buffer) noexcept {
  return TextWriter(buffer, kDescriptionSize);
}

// ---------------------------------------------------------------------------
// Templates.

// A text printed only when `text` is not empty, framed by `before` and
// `after`: the chassis prefix "Chassis %s, ", the remark suffix ", %s", the
// serial-number suffix ", Serial Number %s".
struct Affix {
  std::string_view before;
  std::string_view after;
};
struct Affixed {
  const Affix* affix;  // a static frame
  std::string_view text;
};

// A text of a few pieces (the controller location of the storage-enclosure
// texts), filled in place of one "%s" instead of being put together in a
// buffer first: the pieces in order, cut together to `limit` characters as
// a buffer of `limit + 1` bytes would cut them.
struct Joined {
  static constexpr std::size_t kMaxPieces = 5;
  std::array<std::string_view, kMaxPieces> pieces{};
  std::size_t count = 0;
  std::size_t limit = 0;

  // A piece past `kMaxPieces` is dropped (the texts made of pieces hold five
  // at most).
  constexpr Joined& Add(std::string_view piece) noexcept {
    if (count < kMaxPieces) pieces[count++] = piece;
    return *this;
  }
  // Appends the pieces, cut to the limit, to `out` (which cuts them again to
  // its own room).
  void AppendTo(TextWriter& out) const noexcept;
};

// One argument of a template: a text ("%s", "%.16s"), an affixed text ("%s"),
// or an integer ("%u", "%d", "%c", "%X", "%x"). Integers keep C's view of an
// int argument: 32 bits, "%u" and "%X" show the bits unsigned, "%d" signed.
class Arg {
 public:
  enum class Kind : std::uint8_t { kText, kAffixed, kJoined, kUnsigned, kSigned };

  // Trivial, so that lists of arguments cost nothing until filled; `Arg{}`
  // is the empty text.
  Arg() noexcept = default;
  constexpr Arg(std::string_view text) noexcept
      : data_(text.data()), size_(static_cast<std::uint32_t>(text.size())), kind_(Kind::kText) {}
  constexpr Arg(const char* text) noexcept
      : Arg(text != nullptr ? std::string_view(text) : std::string_view()) {}
  Arg(const TextWriter& piece) noexcept : Arg(piece.View()) {}
  constexpr Arg(const Affixed& affixed) noexcept
      : data_(affixed.text.data()),
        affix_(affixed.affix),
        size_(static_cast<std::uint32_t>(affixed.text.size())),
        kind_(Kind::kAffixed) {}
  // (The pieces must outlive the fill: a temporary in the call of `Fill`.)
  constexpr Arg(const Joined& joined) noexcept
      : data_(nullptr), joined_(&joined), size_(0), kind_(Kind::kJoined) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) constexpr Arg(T value) noexcept
      : size_(static_cast<std::uint32_t>(value)),
        kind_(std::is_signed_v<T> ? Kind::kSigned : Kind::kUnsigned) {}

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool IsText() const noexcept { return kind_ <= Kind::kJoined; }
  // The text of a text or an affixed text (the pieces of a joined text are
  // `joined()`).
  constexpr std::string_view text() const noexcept {
    return kind_ <= Kind::kAffixed ? std::string_view(data_, size_) : std::string_view();
  }
  constexpr const Joined* joined() const noexcept {
    return kind_ == Kind::kJoined ? joined_ : nullptr;
  }
  constexpr std::string_view before() const noexcept {
    return kind_ == Kind::kAffixed ? affix_->before : std::string_view();
  }
  constexpr std::string_view after() const noexcept {
    return kind_ == Kind::kAffixed ? affix_->after : std::string_view();
  }
  constexpr std::uint32_t bits() const noexcept { return IsText() ? 0 : size_; }

 private:
  // Reads the fields without the checks of the accessors, once it has
  // looked at the kind.
  friend void FillSplit(TextWriter& out, const Template& tmpl, std::span<const Arg> args) noexcept;

  const char* data_;
  union {
    const Affix* affix_;    // kAffixed
    const Joined* joined_;  // kJoined
  };
  std::uint32_t size_;  // the text's size, or an integer's bits
  Kind kind_;
};

// One conversion of a template: '%' ['0'] [width] ['.' precision] type, with
// type one of s u d c X x, or "%%".
struct Conversion {
  char type = 0;
  bool zero_pad = false;
  bool has_precision = false;
  unsigned width = 0;
  unsigned precision = 0;
  std::size_t length = 0;  // characters taken by the conversion, '%' included
};

// Parses the conversion that begins with the '%' at `pos`; false when it is
// not one of the forms above.
constexpr bool ParseConversion(std::string_view tmpl, std::size_t pos, Conversion& out) noexcept {
  std::size_t i = pos + 1;
  Conversion c;
  if (i < tmpl.size() && tmpl[i] == '%') {
    c.type = '%';
    c.length = 2;
    out = c;
    return true;
  }
  if (i < tmpl.size() && tmpl[i] == '0') {
    c.zero_pad = true;
    ++i;
  }
  while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') {
    c.width = c.width * 10 + static_cast<unsigned>(tmpl[i] - '0');
    if (c.width > 64) return false;
    ++i;
  }
  if (i < tmpl.size() && tmpl[i] == '.') {
    c.has_precision = true;
    ++i;
    while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') {
      c.precision = c.precision * 10 + static_cast<unsigned>(tmpl[i] - '0');
      if (c.precision > 255) return false;
      ++i;
    }
  }
  if (i >= tmpl.size()) return false;
  c.type = tmpl[i];
  switch (c.type) {
    case 's':
      break;
    case 'u':
    case 'd':
    case 'c':
    case 'X':
    case 'x':
      if (c.has_precision) return false;
      break;
    default:
      return false;
  }
  c.length = i + 1 - pos;
  out = c;
  return true;
}

// The number of arguments a template takes, or -1 when it holds a conversion
// the filler does not know. Families check their tables with it at compile
// time.
constexpr int CountConversions(std::string_view tmpl) noexcept {
  int count = 0;
  for (std::size_t pos = tmpl.find('%'); pos != std::string_view::npos; pos = tmpl.find('%', pos)) {
    Conversion c;
    if (!ParseConversion(tmpl, pos, c)) return -1;
    if (c.type != '%') ++count;
    pos += c.length;
  }
  return count;
}

// A template split into its pieces when the program is compiled: the literal
// texts and, between them, the conversions, each with its form. A table of
// templates, or a call of `Fill` with a literal template, splits it at
// compile time; a template that holds a conversion the filler does not know,
// or that is longer than 255 characters, does not compile. (A template known
// only at run time takes `FillTemplate`'s string form instead.)
class Template {
 public:
  static constexpr std::size_t kMaxConversions = 16;

  // One conversion and the literal text before it: the literal runs from
  // where the previous conversion ended to `literal_end`, the next text
  // begins at `next`. A "%%" is kept as a literal '%' (the first of the two)
  // with `type` 0, which takes no argument.
  // What the fill does after a slot's literal, decided when the template
  // is split, so that the fill looks at one byte per slot.
  enum class Op : std::uint8_t {
    kEnd,          // the template's last literal: nothing follows
    kLiteral,      // "%%": no argument
    kText,         // "%s" with neither width nor precision
    kByteDecimal,  // "%u" or "%d" without width
    kHexByte,      // "%02X"
    kHexDword,     // "%08X"
    kNumber,       // any other "%u", "%d", "%X" or "%x"
    kOther,        // "%c", and "%s" with a width or a precision
  };
  struct Slot {
    // The literal before the conversion, as an offset and a size into the
    // text (the offset is 0 for an empty literal, so that it always points
    // at a character of the text).
    std::uint8_t literal_begin = 0;
    std::uint8_t literal_size = 0;
    Op op = Op::kEnd;
    std::uint16_t literal_end = 0;
    std::uint16_t next = 0;
    char type = 0;              // s u d c X x, or 0
    bool plain = false;         // "%s" with neither width nor precision
    bool byte_decimal = false;  // "%u" or "%d" without width
    bool hex_byte = false;      // "%02X"
    bool hex_dword = false;     // "%08X"
    bool zero_pad = false;
    bool has_precision = false;
    std::uint8_t width = 0;
    std::uint8_t precision = 0;
  };

  // The empty template (a kind or variant without text).
  constexpr Template() noexcept = default;
  template <std::size_t N>
  consteval Template(const char (&text)[N]) : Template(std::string_view(text, N - 1)) {}
  consteval explicit Template(std::string_view text) : text_(text.data()) {
    if (text.size() > 255) NotATemplate();
    size_ = static_cast<std::uint8_t>(text.size());
    // (Indices rather than find(): the split must stay a constant expression
    // for a text in any static variable.)
    std::size_t literal = 0;  // where the current literal begins
    std::size_t pos = 0;
    while (pos < text.size()) {
      if (text[pos] != '%') {
        ++pos;
        continue;
      }
      Conversion c;
      if (!ParseConversion(text, pos, c)) NotATemplate();
      if (count_ == kMaxConversions) NotATemplate();
      Slot& slot = slots_[count_++];
      if (c.type == '%') {
        slot.literal_end = static_cast<std::uint16_t>(pos + 1);
        slot.op = Op::kLiteral;
      } else {
        slot.literal_end = static_cast<std::uint16_t>(pos);
        slot.type = c.type;
        slot.plain = c.type == 's' && c.width == 0 && !c.has_precision;
        slot.byte_decimal = (c.type == 'u' || c.type == 'd') && c.width == 0;
        slot.hex_byte = c.type == 'X' && c.zero_pad && c.width == 2;
        slot.hex_dword = c.type == 'X' && c.zero_pad && c.width == 8;
        slot.zero_pad = c.zero_pad;
        slot.has_precision = c.has_precision;
        slot.width = static_cast<std::uint8_t>(c.width);
        slot.precision = static_cast<std::uint8_t>(c.precision);
        slot.op = slot.plain          ? Op::kText
                  : slot.byte_decimal ? Op::kByteDecimal
                  : slot.hex_byte     ? Op::kHexByte
                  : slot.hex_dword    ? Op::kHexDword
                  : c.type == 'u' || c.type == 'd' || c.type == 'X' || c.type == 'x' ? Op::kNumber
                                                                                     : Op::kOther;
        ++arguments_;
      }
      SetLiteral(slot, literal, slot.literal_end);
      pos += c.length;
      slot.next = static_cast<std::uint16_t>(pos);
      literal = pos;
    }
    // The last literal closes the slots (`Op::kEnd`).
    SetLiteral(slots_[count_], literal, text.size());
  }

  constexpr bool empty() const noexcept { return size_ == 0; }
  // The template as written.
  constexpr std::string_view Text() const noexcept { return {text_, size_}; }
  // The number of arguments it takes.
  constexpr int Conversions() const noexcept { return arguments_; }
  constexpr std::span<const Slot> Slots() const noexcept { return {slots_.data(), count_}; }

 private:
  // Fills pieces by the slots, the closing one included.
  friend void FillSplit(TextWriter& out, const Template& tmpl, std::span<const Arg> args) noexcept;

  // Not constexpr: reaching it makes the constant evaluation fail.
  static void NotATemplate() noexcept {}
  static constexpr void SetLiteral(Slot& slot, std::size_t begin, std::size_t end) noexcept {
    slot.literal_size = static_cast<std::uint8_t>(end - begin);
    slot.literal_begin = static_cast<std::uint8_t>(end == begin ? 0 : begin);
  }

  const char* text_ = "";
  std::uint8_t size_ = 0;
  std::uint8_t count_ = 0;
  std::uint8_t arguments_ = 0;
  std::array<Slot, kMaxConversions + 1> slots_{};  // the first count_, then the closing one
};

namespace detail {
// A literal's characters as a template argument, so that each literal
// template gets one static split form.
template <std::size_t N>
struct TemplateText {
  char text[N];
  consteval TemplateText(const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
};
template <TemplateText kText>
inline constexpr Template kSplitTemplate{kText.text};
}  // namespace detail

// `"Fan %u"_template`: the split form of a literal template, one static
// object for each literal. A literal passed to `Fill` as it stands is split
// at compile time too, but built on the stack at every call.
template <detail::TemplateText kText>
consteval const Template& operator""_template() {
  return detail::kSplitTemplate<kText>;
}

// True when every non-empty template of a table takes `arguments` arguments.
constexpr bool AllTake(std::span<const std::string_view> templates, int arguments) noexcept {
  for (std::string_view t : templates) {
    if (!t.empty() && CountConversions(t) != arguments) return false;
  }
  return true;
}

// Appends `tmpl` with its conversions replaced by `args` in order, as the C
// formatter would print them. A conversion without an argument, or whose
// argument is of the other sort (a text for "%u", a number for "%s"), prints
// nothing. Surplus arguments are ignored.
// This string form splits the template as it goes (a template known only at
// run time); `FillSplit` fills one split at compile time.
void FillTemplate(TextWriter& out, std::string_view tmpl, std::span<const Arg> args) noexcept;
void FillSplit(TextWriter& out, const Template& tmpl, std::span<const Arg> args) noexcept;

template <typename... Args>
void Fill(TextWriter& out, const Template& tmpl, const Args&... args) noexcept {
  const std::array<Arg, sizeof...(Args)> list{Arg(args)...};
  FillSplit(out, tmpl, list);
}

// A template held in a string at run time. (A literal template goes to the
// form above and is split when the program is compiled.)
template <typename Text, typename... Args>
requires(std::is_convertible_v<const Text&, std::string_view> &&
         !std::is_array_v<Text>) void Fill(TextWriter& out, const Text& tmpl,
                                           const Args&... args) noexcept {
  const std::array<Arg, sizeof...(Args)> list{Arg(args)...};
  FillTemplate(out, tmpl, list);
}

// A list of arguments built up at run time (the arguments of a template
// depend on the enclosure kind).
class ArgList {
 public:
  static constexpr std::size_t kCapacity = 16;
  constexpr ArgList& Add(const Arg& arg) noexcept {
    if (size_ < kCapacity) items_[size_++] = arg;
    return *this;
  }
  constexpr std::span<const Arg> Items() const noexcept { return {items_.data(), size_}; }

 private:
  std::array<Arg, kCapacity> items_;  // the first size_ are set
  std::size_t size_ = 0;
};

inline void Fill(TextWriter& out, const Template& tmpl, const ArgList& args) noexcept {
  FillSplit(out, tmpl, args.Items());
}
template <typename Text>
requires(std::is_convertible_v<const Text&, std::string_view> &&
         !std::is_array_v<Text>) void Fill(TextWriter& out, const Text& tmpl,
                                           const ArgList& args) noexcept {
  FillTemplate(out, tmpl, args.Items());
}

// ---------------------------------------------------------------------------
// Enclosure kinds (byte 0 of the environment, power and storage-enclosure
// families).

enum class EnclosureKind : std::uint8_t {
  kServer = 0,           // byte 0 = 1, byte 1 = 0
  kExternalChassis = 1,  // byte 0 = 1, byte 1 = chassis number
  kExternalStorage = 2,  // byte 0 = 2, byte 1 = controller slot
  kInternalStorage = 3,  // byte 0 = 3, byte 1 = controller slot
  kBladeEnclosure = 4,   // byte 0 = 4, bytes 1 and 2 = enclosure address
  kPowerEnclosure = 5,   // byte 0 = 5, bytes 1 and 2 = enclosure address
  kNone = 6,             // any other byte 0: no template
};
inline constexpr std::size_t kEnclosureKindCount = 6;

constexpr EnclosureKind GetEnclosureKind(EventData data) noexcept {
  switch (data.Byte(0)) {
    case 1:
      return data.Byte(1) == 0 ? EnclosureKind::kServer : EnclosureKind::kExternalChassis;
    case 2:
      return EnclosureKind::kExternalStorage;
    case 3:
      return EnclosureKind::kInternalStorage;
    case 4:
      return EnclosureKind::kBladeEnclosure;
    case 5:
      return EnclosureKind::kPowerEnclosure;
    default:
      return EnclosureKind::kNone;
  }
}

// Kinds 4 and 5 name themselves by `FormatEnclosureId`.
constexpr bool IsBladeOrPowerEnclosure(EnclosureKind kind) noexcept {
  return kind == EnclosureKind::kBladeEnclosure || kind == EnclosureKind::kPowerEnclosure;
}

// One template per enclosure kind, in the order of `EnclosureKind`.
using KindTemplates = std::array<Template, kEnclosureKindCount>;

// The template of `kind`, or null for a kind without one.
constexpr const Template* TemplateFor(const KindTemplates& templates, EnclosureKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= templates.size() || templates[index].empty()) return nullptr;
  return &templates[index];
}

// True when the template of each kind takes the number of arguments given
// for it (0 for a kind without template): families check their tables with
// it at compile time.
constexpr bool TemplatesTake(const KindTemplates& templates,
                             std::array<int, kEnclosureKindCount> counts) noexcept {
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const int expected = templates[i].Conversions();
    if (expected != counts[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Shared text elements.

// "Chassis %s, " with the chassis name, or nothing when it is empty.
inline constexpr Affix kChassisPrefix{"Chassis ", ", "};
constexpr Affixed ChassisPrefix(std::string_view chassis_name) noexcept {
  return {&kChassisPrefix, chassis_name};
}
// ", %s" with the extra remark, or nothing when it is empty.
inline constexpr Affix kRemarkSuffix{", ", ""};
constexpr Affixed RemarkSuffix(std::string_view remark) noexcept {
  return {&kRemarkSuffix, remark};
}
inline void AppendRemark(TextWriter& out, std::string_view remark) noexcept {
  if (!remark.empty()) {
    out.Append(", ");
    out.Append(remark);
  }
}

// The external-chassis label: the chassis name when it is not empty,
// otherwise the chassis number in decimal. A chassis number of 255 (not
// known) with no name prints "Unknown", as every other unknown unit number.
std::string_view ExternalChassisLabel(std::string_view chassis_name, BYTE chassis_number) noexcept;

// The port text "%c%c" of the two bytes at `offset`: with the C rule a NUL
// byte ends it, so it is a view of at most two data bytes.
std::string_view PortText(EventData data, std::size_t offset) noexcept;

// The storage-enclosure side from byte 0: 2 "External", 3 "Internal",
// anything else empty.
std::string_view StorageEnclosureSide(BYTE kind) noexcept;

// The eight hexadecimal digits of `value`, upper case, into `to` (no NUL).
void FormatHexDword(DWORD value, char* to) noexcept;

// The four hexadecimal digits of an enclosure address, kept for the fill.
struct AddressDigits {
  char text[4];
};
// The enclosure identity as an affixed text filled in place: "Enclosure
// Serial Number %.16s" when `identity` begins with an ASCII letter or digit,
// otherwise "Enclosure Address %04X" from data bytes 1 and 2, whose digits
// go into `digits`.
Affixed EnclosureIdentity(std::string_view identity, EventData data,
                          AddressDigits& digits) noexcept;
// The same text written into `scratch` (cleared first); returns its text.
std::string_view FormatEnclosureId(std::string_view identity, EventData data,
                                   TextWriter& scratch) noexcept;

// The name of a failure code of the power-supply texts.
std::string_view GetFailureName(BYTE code) noexcept;

// Appends `source` with leading and trailing white space dropped and every
// inner run of white space squeezed to one blank. Returns the destination's
// text.
std::string_view CollapseWhitespace(TextWriter& destination, std::string_view source) noexcept;

// The controller location of the storage-enclosure texts from the two strings
// at `strings` (chassis name, slot name) and the slot in byte 1:
// ["Chassis <name>, "] then the slot name, or "Slot " and byte 1 by the
// number rule; as pieces filled in place, cut to `limit` characters.
Joined StorageLocation(std::size_t strings, EventData data, std::size_t limit) noexcept;
// The same text written into `destination` (cleared first, and cut to it);
// returns its text.
std::string_view FormatStorageLocation(TextWriter& destination, std::size_t strings,
                                       EventData data) noexcept;

// The arguments that place a part by its enclosure kind, ahead of the part's
// own: the external-chassis label (S1 or byte 1) for an external chassis, the
// chassis prefix (S1) and the controller slot (byte 1 by the number rule) for
// kinds 2 and 3, nothing for the server itself and kinds 4 and 5.
void AddEnclosurePlace(ArgList& args, EnclosureKind kind, EventData data, std::size_t s1) noexcept;
// The same with S1 read already.
void AddEnclosurePlace(ArgList& args, EnclosureKind kind, EventData data,
                       std::string_view s1_text) noexcept;
// The enclosure identity of kinds 4 and 5 (`FormatEnclosureId` over S1,
// written into `scratch`); nothing for the other kinds.
void AddEnclosureIdentity(ArgList& args, EnclosureKind kind, EventData data, std::size_t s1,
                          TextWriter& scratch) noexcept;
// The same filled in place (`EnclosureIdentity`).
void AddEnclosureIdentity(ArgList& args, EnclosureKind kind, EventData data, std::size_t s1,
                          AddressDigits& digits) noexcept;
// The same with S1 read already.
void AddEnclosureIdentity(ArgList& args, EnclosureKind kind, EventData data,
                          std::string_view s1_text, AddressDigits& digits) noexcept;

}  // namespace zx::mgmtlog
