#include "server/xml_writer.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "compat/win32/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zx::cimxml {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at text[i] whose code point XML
// 1.0 allows, or 0.
std::size_t ValidSequence(std::string_view bytes, std::size_t i) {
  const text::Utf8Sequence sequence = text::ReadUtf8Sequence(bytes, i);
  const char32_t code = sequence.code;
  if (!sequence.valid) return 0;
  if (code < 0x20) return (code == 0x09 || code == 0x0A || code == 0x0D) ? 1 : 0;
  return (code == 0xFFFE || code == 0xFFFF) ? 0 : sequence.length;
}

// ASCII characters that go out as they are.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> plain{};
  for (std::size_t c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (const char c : {'&', '<', '>', '"', '\''}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// The entity a markup character goes out as; empty for every other character.
constexpr std::string_view MarkupEntity(std::uint32_t c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    default:
      return {};
  }
}

// Copies the leading characters of `text` that go out as they are (kPlain)
// to `out` as bytes (room for text.size()); how many. Eight at a time where
// the processor can.
std::size_t CopyPlain(std::wstring_view text, char* out) {
  const std::size_t n = text.size();
  const wchar_t* in = text.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(wchar_t) == 4) {
    const __m128i below = _mm_set1_epi32(0x1F);
    const __m128i above = _mm_set1_epi32(0x80);
    const __m128i quote = _mm_set1_epi32('"');
    const __m128i amp = _mm_set1_epi32('&');
    const __m128i apos = _mm_set1_epi32('\'');
    const __m128i lt = _mm_set1_epi32('<');
    const __m128i gt = _mm_set1_epi32('>');
    const auto plain = [&](__m128i units) {
      // Signed comparisons: units above 0x7FFFFFFF read as negative and
      // fail the first test.
      const __m128i in_range =
          _mm_and_si128(_mm_cmpgt_epi32(units, below), _mm_cmplt_epi32(units, above));
      const __m128i markup = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi32(units, quote), _mm_cmpeq_epi32(units, amp)),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(units, apos), _mm_cmpeq_epi32(units, lt)),
                       _mm_cmpeq_epi32(units, gt)));
      return _mm_andnot_si128(markup, in_range);
    };
    for (; i + 8 <= n; i += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
      if (_mm_movemask_epi8(_mm_and_si128(plain(x), plain(y))) != 0xFFFF) break;
      const __m128i words = _mm_packs_epi32(x, y);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<std::uint32_t>(in[i]);
    if (c >= 0x80 || !kPlain[c]) break;
    out[i] = static_cast<char>(c);
  }
  return i;
}

}  // namespace

void AppendEscaped(std::string_view text, std::string* out) {
  out->reserve(out->size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::string_view entity = MarkupEntity(static_cast<unsigned char>(text[i]));
        !entity.empty()) {
      out->append(entity);
      ++i;
      continue;
    }
    // Plain ASCII runs are the common case: copy them at once.
    std::size_t run = i;
    while (run < text.size()) {
      const auto b = static_cast<std::uint8_t>(text[run]);
      if (b >= 0x80 || b < 0x20 || b == '&' || b == '<' || b == '>' || b == '"' || b == '\'') {
        break;
      }
      ++run;
    }
    if (run > i) {
      out->append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const std::size_t length = ValidSequence(text, i);
    if (length == 0) {
      out->append(kReplacement);
      ++i;
    } else {
      out->append(text.substr(i, length));
      i += length;
    }
  }
}

void AppendEscaped(std::wstring_view text, std::string* out) {
  out->reserve(out->size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII runs are the common case: narrowed in a small buffer and
    // copied at once.
    std::array<char, 256> narrow;
    if (const std::size_t n = CopyPlain(text.substr(i, narrow.size()), narrow.data()); n > 0) {
      out->append(narrow.data(), n);
      i += n;
      continue;
    }
    const auto c = static_cast<std::uint32_t>(text[i]);
    if (c < 0x80) {
      if (const std::string_view entity = MarkupEntity(c); !entity.empty()) {
        out->append(entity);
      } else if (c == 0x09 || c == 0x0A || c == 0x0D) {
        // Of the control characters only tab, line feed and carriage return are kept.
        out->push_back(static_cast<char>(c));
      } else {
        out->append(kReplacement);
      }
      ++i;
      continue;
    }
    // Beyond ASCII: decoded as the UTF-8 conversion does (a surrogate pair
    // is one character, a lone surrogate or a value past U+10FFFF is
    // U+FFFD); U+FFFE and U+FFFF, which XML cannot carry, give one U+FFFD
    // per byte of their UTF-8 form, as the escaping of that form does.
    char32_t code = c;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      const auto d = static_cast<std::uint32_t>(text[i + 1]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        code = 0x10000u + ((c - 0xD800u) << 10) + (d - 0xDC00u);
        ++i;
      }
    }
    ++i;
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
    if (code == 0xFFFE || code == 0xFFFF) {
      for (int k = 0; k < 3; ++k) out->append(kReplacement);
    } else if (code < 0x800) {
      const char bytes[2] = {static_cast<char>(0xC0u | (code >> 6)),
                             static_cast<char>(0x80u | (code & 0x3Fu))};
      out->append(bytes, 2);
    } else if (code < 0x10000) {
      const char bytes[3] = {static_cast<char>(0xE0u | (code >> 12)),
                             static_cast<char>(0x80u | ((code >> 6) & 0x3Fu)),
                             static_cast<char>(0x80u | (code & 0x3Fu))};
      out->append(bytes, 3);
    } else {
      const char bytes[4] = {static_cast<char>(0xF0u | (code >> 18)),
                             static_cast<char>(0x80u | ((code >> 12) & 0x3Fu)),
                             static_cast<char>(0x80u | ((code >> 6) & 0x3Fu)),
                             static_cast<char>(0x80u | (code & 0x3Fu))};
      out->append(bytes, 4);
    }
  }
}

std::string Escape(std::string_view text) {
  std::string out;
  AppendEscaped(text, &out);
  return out;
}

void XmlWriter::Declaration() { out_->append("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"); }

XmlWriter& XmlWriter::Attr(std::string_view name, std::string_view value) {
  out_->push_back(' ');
  out_->append(name);
  out_->append("=\"");
  AppendEscaped(value, out_);
  out_->push_back('"');
  return *this;
}

XmlWriter& XmlWriter::Attr(std::string_view name, std::wstring_view value) {
  out_->push_back(' ');
  out_->append(name);
  out_->append("=\"");
  AppendEscaped(value, out_);
  out_->push_back('"');
  return *this;
}

XmlWriter& XmlWriter::Text(std::wstring_view text) {
  CloseStartTag();
  AppendEscaped(text, out_);
  return *this;
}

void XmlWriter::Rewind(const Mark& mark) {
  if (mark.size <= out_->size()) out_->resize(mark.size);
  if (mark.depth <= open_.size()) open_.resize(mark.depth);
  in_start_tag_ = mark.in_start_tag;
}

XmlWriter& XmlWriter::Text(std::string_view text) {
  CloseStartTag();
  AppendEscaped(text, out_);
  return *this;
}

XmlWriter& XmlWriter::End() {
  if (open_.empty()) return *this;
  CloseStartTag();
  const std::string_view name = open_.back();
  open_.pop_back();
  // The end tag put together first and appended in one piece.
  std::array<char, 64> tag;
  if (name.size() + 3 > tag.size()) {
    out_->append("</").append(name).push_back('>');
    return *this;
  }
  tag[0] = '<';
  tag[1] = '/';
  std::memcpy(tag.data() + 2, name.data(), name.size());
  tag[name.size() + 2] = '>';
  out_->append(tag.data(), name.size() + 3);
  return *this;
}

XmlWriter& XmlWriter::Element(std::string_view name, std::string_view text) {
  Start(name);
  Text(text);
  return End();
}

}  // namespace zx::cimxml
