// Writes CIM-XML the way every client we know reads it: the XML declaration
// first, each element with an explicit end tag (some clients refuse a
// self-closed PROPERTY, VALUE.ARRAY or IRETURNVALUE), no comments, no
// namespaces, and text escaped with the five predefined entities only (no
// numeric character references, which not every client decodes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zx::cimxml {

// Appends the escaped form of UTF-8 `text` to *out: & < > " ' become
// entities; characters XML 1.0 cannot carry at all (controls other than tab,
// line feed and carriage return, and malformed UTF-8) become U+FFFD.
void AppendEscaped(std::string_view text, std::string* out);
std::string Escape(std::string_view text);
// The same for wide text: what AppendEscaped gives for its UTF-8 form
// (text::ToUtf8), written straight into *out without that form in between.
void AppendEscaped(std::wstring_view text, std::string* out);

class XmlWriter {
 public:
  explicit XmlWriter(std::string* out) : out_(out) {}

  // `<?xml version="1.0" encoding="utf-8" ?>` and a line break.
  void Declaration();
  // `<NAME`; attributes may follow until the first child, text or End.
  XmlWriter& Start(std::string_view name) {
    CloseStartTag();
    out_->push_back('<');
    out_->append(name);
    open_.push_back(name);
    in_start_tag_ = true;
    return *this;
  }
  XmlWriter& Attr(std::string_view name, std::string_view value);
  XmlWriter& Attr(std::string_view name, std::wstring_view value);
  // Escaped character data inside the innermost open element.
  XmlWriter& Text(std::string_view text);
  XmlWriter& Text(std::wstring_view text);
  // Markup that is already escaped and balanced (a cached fragment).
  XmlWriter& Raw(std::string_view markup) {
    CloseStartTag();
    out_->append(markup);
    return *this;
  }
  // `</NAME>` of the innermost open element.
  XmlWriter& End();
  // <NAME>text</NAME>
  XmlWriter& Element(std::string_view name, std::string_view text);

  std::size_t depth() const { return open_.size(); }

  // A point to come back to: Rewind drops everything written since, open
  // elements included.
  struct Mark {
    std::size_t size = 0;
    std::size_t depth = 0;
    bool in_start_tag = false;
  };
  Mark Here() const { return {out_->size(), open_.size(), in_start_tag_}; }
  // What was written since `mark`.
  std::string_view WrittenSince(const Mark& mark) const {
    return std::string_view(*out_).substr(mark.size);
  }
  void Rewind(const Mark& mark);

 private:
  void CloseStartTag() {
    if (in_start_tag_) {
      out_->push_back('>');
      in_start_tag_ = false;
    }
  }

  std::string* out_;
  std::vector<std::string_view> open_;  // element names are literals or outlive the writer
  bool in_start_tag_ = false;
};

}  // namespace zx::cimxml
