// JSON text written straight into a string, in the layout zxwmi prints:
// pretty (each member and element on a line of its own, indented by two
// blanks a level, `"name": value`, empty objects and arrays as {} and []) or
// compact (no blank or line break at all). Strings are UTF-8 with `"`, `\`
// and the control characters escaped (\b \t \n \f \r, others \u00xx); every
// other character is written as itself.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/zxwmi/text_buffer.h"

namespace zx::zxwmi {

class JsonWriter {
 public:
  JsonWriter(TextBuffer& out, bool pretty) : out_(out), pretty_(pretty) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the object being written.
  void Key(std::wstring_view name);
  // The same with the name already written as a JSON string (quoted).
  void QuotedKey(std::string_view quoted);

  void Null();
  void Bool(bool value);
  void Integer(std::int64_t value);
  void Unsigned(std::uint64_t value);
  // Finite numbers only, in the shortest form that reads back the same.
  void Real(double value);
  void String(std::wstring_view text);
  // An array of these numbers, at once.
  void Bytes(const std::uint8_t* bytes, std::size_t count);

 private:
  struct Level {
    bool empty = true;
  };

  // The separator and indentation before an array element or a member.
  void Separate();
  void Close(char bracket);

  TextBuffer& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
};

// `text` as a JSON string, quotes included.
void AppendJsonString(TextBuffer& out, std::wstring_view text);

}  // namespace zx::zxwmi
