#include "server/xml_writer.h"

#include <cstdint>

#include "compat/win32/text.h"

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
