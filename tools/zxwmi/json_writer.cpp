#include "tools/zxwmi/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace zx::zxwmi {

namespace {

// Per ASCII character: 0 when it stands for itself, the letter of its short
// escape, or 'u' for \u00xx.
constexpr std::array<char, 128> kJsonEscapes = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

char* WriteJsonCharacter(char c, char* p) {
  const char escape = kJsonEscapes[static_cast<unsigned char>(c)];
  if (escape == 0) {
    *p = c;
    return p + 1;
  }
  *p++ = '\\';
  *p++ = escape;
  if (escape == 'u') {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto code = static_cast<unsigned char>(c);
    *p++ = '0';
    *p++ = '0';
    *p++ = kHex[code >> 4];
    *p++ = kHex[code & 0xFu];
  }
  return p;
}

template <class Number>
void AppendNumber(TextBuffer& out, Number value) {
  char* p = out.Room(24);
  out.Advance(std::to_chars(p, p + 24, value).ptr);
}

}  // namespace

void AppendJsonString(TextBuffer& out, std::wstring_view text) {
  char* p = out.Room(6 * text.size() + 2);
  *p++ = '"';
  p = TextBuffer::WriteEscaped(text, p, {0x20, L'"', L'\\'},
                               [](char c, char* q) { return WriteJsonCharacter(c, q); });
  *p++ = '"';
  out.Advance(p);
}

void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  const std::size_t blanks = pretty_ ? 2 * levels_.size() : 0;
  char* p = out_.Room(2 + blanks);
  if (!level.empty) *p++ = ',';
  level.empty = false;
  if (pretty_) {
    *p++ = '\n';
    for (std::size_t i = 0; i < blanks; ++i) *p++ = ' ';
  }
  out_.Advance(p);
}

void JsonWriter::Key(std::wstring_view name) {
  Separate();
  AppendJsonString(out_, name);
  out_.Append(pretty_ ? std::string_view(": ") : std::string_view(":"));
  after_key_ = true;
}

void JsonWriter::QuotedKey(std::string_view quoted) {
  Separate();
  const std::string_view colon = pretty_ ? std::string_view(": ") : std::string_view(":");
  char* p = out_.Room(quoted.size() + 2);
  std::memcpy(p, quoted.data(), quoted.size());
  p += quoted.size();
  std::memcpy(p, colon.data(), colon.size());
  out_.Advance(p + colon.size());
  after_key_ = true;
}

void JsonWriter::BeginObject() {
  Separate();
  out_.Append('{');
  levels_.emplace_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_.Append('[');
  levels_.emplace_back();
}

void JsonWriter::Close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) {
    out_.Append('\n');
    out_.AppendBlanks(2 * levels_.size());
  }
  out_.Append(bracket);
}

void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Null() {
  Separate();
  out_.Append("null");
}

void JsonWriter::Bool(bool value) {
  Separate();
  out_.Append(value ? std::string_view("true") : std::string_view("false"));
}

void JsonWriter::Integer(std::int64_t value) {
  Separate();
  AppendNumber(out_, value);
}

void JsonWriter::Unsigned(std::uint64_t value) {
  Separate();
  AppendNumber(out_, value);
}

void JsonWriter::Real(double value) {
  Separate();
  // The JSON library's own number form (digits, exponent, a ".0" on whole
  // numbers); reals are rare, so its string per number costs nothing here.
  out_.Append(nlohmann::json(value).dump());
}

void JsonWriter::Bytes(const std::uint8_t* bytes, std::size_t count) {
  BeginArray();
  if (count > 0) {
    const std::size_t blanks = pretty_ ? 2 * levels_.size() : 0;
    char* p = out_.Room(count * (blanks + 5));
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) *p++ = ',';
      if (pretty_) {
        *p++ = '\n';
        for (std::size_t j = 0; j < blanks; ++j) *p++ = ' ';
      }
      p = std::to_chars(p, p + 3, static_cast<unsigned>(bytes[i])).ptr;
    }
    out_.Advance(p);
    levels_.back().empty = false;
  }
  EndArray();
}

void JsonWriter::String(std::wstring_view text) {
  Separate();
  AppendJsonString(out_, text);
}

}  // namespace zx::zxwmi
