#include "tools/zxwmi/output.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <ostream>
#include <string_view>

#include "compat/com/bstr.h"
#include "compat/win32/text.h"
#include "compat/wmi/cim_value.h"
#include "tools/zxwmi/json_writer.h"
#include "tools/zxwmi/object_properties.h"
#include "tools/zxwmi/text_buffer.h"
#include "tools/zxwmi/value_text.h"

namespace zx::zxwmi {

namespace {

std::string Utf8(std::wstring_view text) { return zx::text::ToUtf8(text); }

std::wstring_view TextOf(const VARIANT& value) {
  if (value.bstrVal == nullptr) return {};
  return {value.bstrVal, SysStringLen(value.bstrVal)};
}

// Writes out what a printer's buffer holds once that is a good piece.
void FlushFull(TextBuffer& text, std::ostream& out) {
  constexpr std::size_t kPiece = std::size_t{64} * 1024;
  if (text.size() < kPiece) return;
  text.WriteTo(out);
  text.Truncate(0);
}

FormatError NoSuchProperty(std::wstring_view class_name, std::wstring_view name) {
  return FormatError(Utf8(class_name) + " has no property " + Utf8(name));
}

FormatError NotInTheEvent(std::wstring_view /*class_name*/, std::wstring_view name) {
  return FormatError("no property " + Utf8(name) + " in the event");
}

// --- text ------------------------------------------------------------------

class TextPrinter final : public PropertyVisitor {
 public:
  TextPrinter(TextBuffer& out, const std::vector<std::wstring>& names)
      : out_(out), names_(names), reader_(names, NoSuchProperty) {}

  void Print(IWbemClassObject* object) {
    class_text_ = false;
    reader_.Read(object, true, *this);
    if (!class_text_) return;
    // A class object prints as its class text, which it makes itself.
    com::Bstr text;
    if (SUCCEEDED(object->GetObjectText(0, text.ReleaseAndGetAddressOf()))) {
      const std::wstring whole = text.Str();
      std::wstring_view body = whole;
      while (!body.empty() && body.front() == L'\n') body.remove_prefix(1);
      while (!body.empty() && body.back() == L'\n') body.remove_suffix(1);
      out_.AppendUtf8(body);
      out_.Append("\n\n");
      return;
    }
    skip_comment_ = true;
    reader_.Read(object, true, *this);
    skip_comment_ = false;
  }

  void Head(const ObjectHead& head) override {
    if (!skip_comment_) {
      const std::wstring_view path = head.path.empty() ? head.relative_path : head.path;
      if (!path.empty()) {
        out_.Append("// ");
        out_.AppendUtf8(path);
        out_.Append('\n');
      }
      if (head.is_class && names_.empty()) {
        class_text_ = true;
        skipping_ = true;
        return;
      }
    }
    class_text_ = false;
    skipping_ = false;
    out_.Append("instance of ");
    out_.AppendUtf8(head.class_name);
    out_.Append("\n{\n");
  }

  void Property(std::size_t /*position*/, std::wstring_view name, const VARIANT& value,
                CIMTYPE type) override {
    if (skipping_ || value.vt == VT_NULL || value.vt == VT_EMPTY) return;
    out_.Append('\t');
    out_.AppendUtf8(name);
    out_.Append(" = ");
    AppendMofValue(out_, value, type);
    out_.Append(";\n");
  }

  // After the properties of an instance.
  void End() {
    if (!class_text_) out_.Append("};\n\n");
  }

 private:
  TextBuffer& out_;
  const std::vector<std::wstring>& names_;
  PropertyReader reader_;
  bool class_text_ = false;
  bool skipping_ = false;
  bool skip_comment_ = false;
};

// Text written before an error is kept: it reaches the stream, then the
// error goes on.
void PrintText(const Objects& objects, const std::vector<std::wstring>& names, std::ostream& out) {
  TextBuffer text;
  TextPrinter printer(text, names);
  try {
    for (const auto& object : objects) {
      printer.Print(object.Get());
      printer.End();
      FlushFull(text, out);
    }
  } catch (...) {
    text.WriteTo(out);
    throw;
  }
  text.WriteTo(out);
}

// --- json ------------------------------------------------------------------

void WriteJsonObject(JsonWriter& json, IWbemClassObject* object,
                     const std::vector<std::wstring>& names, bool with_system);

// The 64-bit integers travel as decimal text; JSON gets the number when
// the text is one.
bool WriteWideInteger(JsonWriter& json, std::wstring_view text, CIMTYPE element) {
  const bool negative = !text.empty() && text.front() == L'-';
  if (element == CIM_UINT64 && negative) return false;
  const std::wstring_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 20 ||
      !std::all_of(digits.begin(), digits.end(),
                   [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
    // Whatever else the standard library reads as a number (blanks first,
    // a plus sign) is a number too.
    try {
      const std::wstring copy(text);
      std::size_t used = 0;
      if (element == CIM_UINT64 && !copy.empty() && copy[0] != L'-') {
        const unsigned long long number = std::stoull(copy, &used);
        if (used != copy.size()) return false;
        json.Unsigned(number);
        return true;
      }
      if (element == CIM_SINT64) {
        const long long number = std::stoll(copy, &used);
        if (used != copy.size()) return false;
        json.Integer(number);
        return true;
      }
    } catch (const std::exception&) {
    }
    return false;
  }
  std::uint64_t magnitude = 0;
  for (const wchar_t c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - L'0');
    if (magnitude > (UINT64_MAX - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (element == CIM_UINT64) {
    json.Unsigned(magnitude);
  } else if (!negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
    json.Integer(static_cast<std::int64_t>(magnitude));
  } else {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    json.Integer(static_cast<std::int64_t>(0 - magnitude));
  }
  return true;
}

void WriteJsonScalar(JsonWriter& json, const VARIANT& value, CIMTYPE element) {
  switch (value.vt) {
    case VT_BOOL:
      json.Bool(value.boolVal != VARIANT_FALSE);
      return;
    case VT_UI1:
      json.Unsigned(value.bVal);
      return;
    case VT_I2:
      if (element == CIM_CHAR16) {
        const wchar_t c = static_cast<wchar_t>(static_cast<USHORT>(value.iVal));
        json.String(std::wstring_view(&c, 1));
        return;
      }
      json.Integer(value.iVal);
      return;
    case VT_I4:
      // uint32 travels in VT_I4 bit for bit.
      if (element == CIM_UINT32) {
        json.Unsigned(static_cast<std::uint32_t>(value.lVal));
      } else {
        json.Integer(value.lVal);
      }
      return;
    case VT_UI4:
      json.Unsigned(value.ulVal);
      return;
    case VT_I8:
      json.Integer(value.llVal);
      return;
    case VT_UI8:
      json.Unsigned(value.ullVal);
      return;
    case VT_R4:
      if (std::isfinite(value.fltVal)) {
        json.Real(static_cast<double>(value.fltVal));
      } else {
        json.Null();
      }
      return;
    case VT_R8:
      if (std::isfinite(value.dblVal)) {
        json.Real(value.dblVal);
      } else {
        json.Null();
      }
      return;
    case VT_BSTR: {
      const std::wstring_view text = TextOf(value);
      if ((element == CIM_UINT64 || element == CIM_SINT64) &&
          WriteWideInteger(json, text, element)) {
        return;
      }
      json.String(text);
      return;
    }
    case VT_UNKNOWN: {
      com::ComPtr<IWbemClassObject> embedded;
      if (value.punkVal != nullptr &&
          SUCCEEDED(value.punkVal->QueryInterface(IID_IWbemClassObject, embedded.PutVoid()))) {
        WriteJsonObject(json, embedded.Get(), {}, true);
        return;
      }
      json.Null();
      return;
    }
    default:
      json.Null();
      return;
  }
}

void WriteJsonValue(JsonWriter& json, const VARIANT& value, CIMTYPE type) {
  const CIMTYPE element = wmi::ElementType(type);
  if ((value.vt & VT_ARRAY) == 0) {
    WriteJsonScalar(json, value, element);
    return;
  }
  const ArrayElements elements(value);
  if (const std::uint8_t* bytes = elements.bytes()) {
    json.Bytes(bytes, elements.size());
    return;
  }
  json.BeginArray();
  for (std::size_t i = 0; i < elements.size(); ++i) WriteJsonScalar(json, elements[i], element);
  json.EndArray();
}

class JsonPrinter final : public PropertyVisitor {
 public:
  JsonPrinter(JsonWriter& json, const std::vector<std::wstring>& names, bool with_system)
      : json_(json), names_(names), with_system_(with_system), reader_(names, NoSuchProperty) {}

  void Print(IWbemClassObject* object) {
    keys_.clear();
    json_.BeginObject();
    reader_.Read(object, with_system_, *this);
    json_.EndObject();
  }

  void Head(const ObjectHead& head) override {
    // The quoted names are kept while the objects share their shape.
    if (head.shape == nullptr || head.shape != shape_) quoted_names_.clear();
    shape_ = head.shape;
    if (!with_system_) return;
    Member(L"__CLASS", head.class_name);
    Member(L"__RELPATH", head.relative_path);
    Member(L"__PATH", head.path);
  }

  void Property(std::size_t position, std::wstring_view name, const VARIANT& value,
                CIMTYPE type) override {
    if (!FirstTime(name)) return;
    if (shape_ != nullptr) {
      if (position >= quoted_names_.size()) quoted_names_.resize(position + 1);
      std::string& quoted = quoted_names_[position];
      if (quoted.empty()) {
        TextBuffer text;
        AppendJsonString(text, name);
        quoted = text.view();
      }
      json_.QuotedKey(quoted);
    } else {
      json_.Key(name);
    }
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
      json_.Null();
    } else {
      WriteJsonValue(json_, value, type);
    }
  }

 private:
  void Member(std::wstring_view name, std::wstring_view text) {
    FirstTime(name);
    json_.Key(name);
    if (text.empty()) {
      json_.Null();
    } else {
      json_.String(text);
    }
  }

  // An object has each name once: a property named again (or a system
  // property named in --props) keeps its first place.
  bool FirstTime(std::wstring_view name) {
    if (names_.empty()) return true;
    std::string key = Utf8(name);
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return false;
    keys_.push_back(std::move(key));
    return true;
  }

  JsonWriter& json_;
  const std::vector<std::wstring>& names_;
  bool with_system_;
  PropertyReader reader_;
  std::vector<std::string> keys_;
  const void* shape_ = nullptr;
  std::vector<std::string> quoted_names_;
};

void WriteJsonObject(JsonWriter& json, IWbemClassObject* object,
                     const std::vector<std::wstring>& names, bool with_system) {
  JsonPrinter printer(json, names, with_system);
  printer.Print(object);
}

// --- table -----------------------------------------------------------------

// The cells of a table: their UTF-8 text one after the other in one
// string, and each cell's place and width.
struct Cells {
  struct Cell {
    std::size_t begin;
    std::size_t end;
    std::size_t width;
  };

  void AddName(std::wstring_view name) {
    const std::size_t begin = text.size();
    text.AppendUtf8(name);
    cells.push_back({begin, text.size(), name.size()});
  }
  void AddValue(const VARIANT& value, CIMTYPE type) {
    const std::size_t begin = text.size();
    const std::size_t width = AppendCell(text, value, type);
    cells.push_back({begin, text.size(), width});
  }
  std::string_view Text(const Cell& cell) const {
    return text.view().substr(cell.begin, cell.end - cell.begin);
  }

  TextBuffer text;
  std::vector<Cell> cells;
};

class RowReader final : public PropertyVisitor {
 public:
  RowReader(Cells& cells, const std::vector<std::wstring>& columns, MissingProperty missing)
      : cells_(cells), reader_(columns, missing) {}

  void Read(IWbemClassObject* object) { reader_.Read(object, false, *this); }

  void Head(const ObjectHead& /*head*/) override {}
  void Property(std::size_t /*position*/, std::wstring_view /*name*/, const VARIANT& value,
                CIMTYPE type) override {
    cells_.AddValue(value, type);
  }

 private:
  Cells& cells_;
  PropertyReader reader_;
};

// The names of an object's properties: the keys only, or all of them.
class NameReader final : public PropertyVisitor {
 public:
  explicit NameReader(bool keys_only) : keys_only_(keys_only) {}

  std::vector<std::wstring> Read(IWbemClassObject* object) {
    static const std::vector<std::wstring> kAll;
    PropertyReader reader(kAll, NoSuchProperty);
    names_.clear();
    if (keys_only_) {
      // Keys are read through the interface: the definition says which.
      if (SUCCEEDED(object->BeginEnumeration(WBEM_FLAG_KEYS_ONLY))) {
        for (;;) {
          com::Bstr name;
          if (object->Next(0, name.ReleaseAndGetAddressOf(), nullptr, nullptr, nullptr) !=
              WBEM_S_NO_ERROR) {
            break;
          }
          names_.push_back(name.Str());
        }
        object->EndEnumeration();
      }
      return names_;
    }
    reader.Read(object, false, *this);
    return names_;
  }

  void Head(const ObjectHead& /*head*/) override {}
  void Property(std::size_t /*position*/, std::wstring_view name, const VARIANT& /*value*/,
                CIMTYPE /*type*/) override {
    names_.emplace_back(name);
  }

 private:
  bool keys_only_;
  std::vector<std::wstring> names_;
};

void PrintTable(const Objects& objects, const std::vector<std::wstring>& names, std::ostream& out) {
  if (objects.empty() && names.empty()) return;
  std::vector<std::wstring> columns = names;
  if (columns.empty()) {
    columns = NameReader(true).Read(objects.front().Get());
    if (columns.empty()) columns = NameReader(false).Read(objects.front().Get());
  }
  Cells cells;
  for (const std::wstring& column : columns) cells.AddName(column);
  RowReader rows(cells, columns, NoSuchProperty);
  for (const auto& object : objects) rows.Read(object.Get());

  const std::size_t width = columns.size();
  if (width == 0) {
    // No column at all: an empty line for the header and each object.
    out << std::string(objects.size() + 1, '\n');
    return;
  }
  std::vector<std::size_t> widths(width, 0);
  for (std::size_t i = 0; i < cells.cells.size(); ++i) {
    widths[i % width] = std::max(widths[i % width], cells.cells[i].width);
  }
  TextBuffer text;
  for (std::size_t row = 0; row < cells.cells.size() / width; ++row) {
    const std::size_t line = text.size();
    for (std::size_t i = 0; i < width; ++i) {
      const Cells::Cell& cell = cells.cells[row * width + i];
      text.Append(cells.Text(cell));
      if (i + 1 < width) text.AppendBlanks(widths[i] - cell.width + 2);
    }
    std::size_t end = text.size();
    while (end > line && text.view()[end - 1] == ' ') --end;
    text.Truncate(end);
    text.Append('\n');
  }
  text.WriteTo(out);
}

void PrintEventRow(IWbemClassObject* event, const std::vector<std::wstring>& properties, bool first,
                   std::ostream& out) {
  // The header once, then one row per event as it comes; the columns
  // cannot be padded to events not yet seen, so they are separated by two
  // blanks.
  std::vector<std::wstring> columns = properties;
  if (columns.empty()) {
    columns.push_back(L"__CLASS");
    for (std::wstring& name : NameReader(false).Read(event)) columns.push_back(std::move(name));
  }
  auto print_row = [&](const Cells& cells) {
    TextBuffer line;
    for (std::size_t i = 0; i < cells.cells.size(); ++i) {
      if (i) line.Append("  ");
      line.Append(cells.Text(cells.cells[i]));
    }
    line.Append('\n');
    line.WriteTo(out);
  };
  if (first) {
    Cells header;
    for (const std::wstring& column : columns) header.AddName(column);
    print_row(header);
  }
  Cells row;
  RowReader(row, columns, NotInTheEvent).Read(event);
  print_row(row);
}

}  // namespace

void PrintObjects(const Objects& objects, Format format,
                  const std::vector<std::wstring>& properties, std::ostream& out) {
  switch (format) {
    case Format::kText:
      PrintText(objects, properties, out);
      return;
    case Format::kJson: {
      TextBuffer text;
      JsonWriter json(text, true);
      JsonPrinter printer(json, properties, true);
      json.BeginArray();
      for (const auto& object : objects) {
        printer.Print(object.Get());
        // Every property of an object is there, so nothing can fail after
        // this: the text goes on in pieces (a small buffer written again
        // and again instead of one as long as the whole list).
        if (properties.empty()) FlushFull(text, out);
      }
      json.EndArray();
      text.Append('\n');
      text.WriteTo(out);
      return;
    }
    case Format::kTable:
      PrintTable(objects, properties, out);
      return;
  }
}

void PrintObject(IWbemClassObject* object, Format format,
                 const std::vector<std::wstring>& properties, std::ostream& out) {
  if (format == Format::kJson) {
    TextBuffer text;
    JsonWriter json(text, true);
    WriteJsonObject(json, object, properties, true);
    text.Append('\n');
    text.WriteTo(out);
    return;
  }
  PrintObjects({com::ComPtr<IWbemClassObject>(object)}, format, properties, out);
}

void PrintOutParameters(IWbemClassObject* parameters, Format format,
                        const std::vector<std::wstring>& properties, std::ostream& out) {
  if (format == Format::kJson) {
    TextBuffer text;
    JsonWriter json(text, true);
    if (parameters == nullptr) {
      json.BeginObject();
      json.EndObject();
    } else {
      WriteJsonObject(json, parameters, properties, false);
    }
    text.Append('\n');
    text.WriteTo(out);
    return;
  }
  if (parameters != nullptr) {
    PrintObjects({com::ComPtr<IWbemClassObject>(parameters)}, format, properties, out);
  }
}

void PrintEvent(IWbemClassObject* event, Format format, const std::vector<std::wstring>& properties,
                bool first, std::ostream& out) {
  switch (format) {
    case Format::kText:
      PrintText({com::ComPtr<IWbemClassObject>(event)}, properties, out);
      break;
    case Format::kJson: {
      TextBuffer text;
      JsonWriter json(text, false);
      WriteJsonObject(json, event, properties, true);
      text.Append('\n');
      text.WriteTo(out);
      break;
    }
    case Format::kTable:
      PrintEventRow(event, properties, first, out);
      break;
  }
  out.flush();
}

void PrintClassNames(const std::vector<std::wstring>& names, Format format, std::ostream& out) {
  TextBuffer text;
  if (format == Format::kJson) {
    JsonWriter json(text, true);
    json.BeginArray();
    for (const std::wstring& name : names) json.String(name);
    json.EndArray();
    text.Append('\n');
  } else {
    if (format == Format::kTable) text.Append("Class\n");
    for (const std::wstring& name : names) {
      text.AppendUtf8(name);
      text.Append('\n');
    }
  }
  text.WriteTo(out);
}

}  // namespace zx::zxwmi
