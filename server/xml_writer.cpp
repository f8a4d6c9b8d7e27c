#include "server/xml_writer.h"

#include <cstdint>

namespace zx::cimxml {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at text[i] whose code point XML
// 1.0 allows, or 0.
std::size_t ValidSequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) {
    return (lead >= 0x20 || lead == 0x09 || lead == 0x0A || lead == 0x0D) ? 1 : 0;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t next = byte(i + k);
    if ((next & 0xC0u) != 0x80u) return 0;
    code = (code << 6) | (next & 0x3Fu);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  const bool nonchar = code == 0xFFFE || code == 0xFFFF || code > 0x10FFFF;
  return (overlong || surrogate || nonchar) ? 0 : length;
}

}  // namespace

void AppendEscaped(std::string_view text, std::string* out) {
  out->reserve(out->size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '&':
        out->append("&amp;");
        ++i;
        continue;
      case '<':
        out->append("&lt;");
        ++i;
        continue;
      case '>':
        out->append("&gt;");
        ++i;
        continue;
      case '"':
        out->append("&quot;");
        ++i;
        continue;
      case '\'':
        out->append("&apos;");
        ++i;
        continue;
      default:
        break;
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

std::string Escape(std::string_view text) {
  std::string out;
  AppendEscaped(text, &out);
  return out;
}

void XmlWriter::Declaration() { out_->append("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"); }

void XmlWriter::CloseStartTag() {
  if (in_start_tag_) {
    out_->push_back('>');
    in_start_tag_ = false;
  }
}

XmlWriter& XmlWriter::Start(std::string_view name) {
  CloseStartTag();
  out_->push_back('<');
  out_->append(name);
  open_.push_back(name);
  in_start_tag_ = true;
  return *this;
}

XmlWriter& XmlWriter::Attr(std::string_view name, std::string_view value) {
  out_->push_back(' ');
  out_->append(name);
  out_->append("=\"");
  AppendEscaped(value, out_);
  out_->push_back('"');
  return *this;
}

XmlWriter& XmlWriter::Text(std::string_view text) {
  CloseStartTag();
  AppendEscaped(text, out_);
  return *this;
}

XmlWriter& XmlWriter::Raw(std::string_view markup) {
  CloseStartTag();
  out_->append(markup);
  return *this;
}

XmlWriter& XmlWriter::End() {
  if (open_.empty()) return *this;
  CloseStartTag();
  out_->append("</");
  out_->append(open_.back());
  out_->push_back('>');
  open_.pop_back();
  return *this;
}

XmlWriter& XmlWriter::Element(std::string_view name, std::string_view text) {
  Start(name);
  Text(text);
  return End();
}

}  // namespace zx::cimxml
