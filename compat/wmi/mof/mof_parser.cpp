/*
 * Turns MOF text into a Document, or into a single diagnostic when something is wrong. Compile
 * sets up one State and hands the bytes to CompileUnit, which decodes them and runs a UnitParser
 * over them; an include calls CompileUnit again with the same State, so namespace, value count,
 * aliases and tree carry over between files. The parser is recursive descent with one token of
 * lookahead and stops at the first error. Alias uses are only recorded while parsing and are
 * resolved after the outermost unit has ended.
 */
#include "compat/wmi/mof/mof_parser.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "compat/com/hresult.h"
#include "compat/win32/text.h"
#include "compat/wmi/mof/mof_lexer.h"
#include "compat/wmi/object_path_text.h"

namespace zx::wmi::mof {
namespace {

using zx::text::EqualsIgnoreCase;

std::string Utf8(std::wstring_view text) { return zx::text::ToUtf8(text); }

// "file.mof:3:1" for messages that point at a second place.
std::string Where(const SourceLocation& at) {
  return at.file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

// One row pairs a type keyword with its CIM type code.
struct TypeName {
  std::wstring_view name;
  int cim_type;
};
// Neither void nor REF is listed, because they are legal only in certain places; ParseType handles
// them itself, and ParseQualifierDecl refuses them simply by asking this table.
constexpr TypeName kTypeNames[] = {
    {L"sint8", kCimSint8},       {L"uint8", kCimUint8},     {L"sint16", kCimSint16},
    {L"uint16", kCimUint16},     {L"sint32", kCimSint32},   {L"uint32", kCimUint32},
    {L"sint64", kCimSint64},     {L"uint64", kCimUint64},   {L"real32", kCimReal32},
    {L"real64", kCimReal64},     {L"boolean", kCimBoolean}, {L"string", kCimString},
    {L"datetime", kCimDatetime}, {L"char16", kCimChar16},   {L"object", kCimObject},
};

// Linear search that ignores case, so "UInt32" finds uint32. Callers test the sign of the result
// to tell a type name from another word, so the codes in the table must stay non-negative.
int DataType(std::wstring_view word) {
  for (const auto& t : kTypeNames) {
    if (EqualsIgnoreCase(word, t.name)) return t.cim_type;
  }
  return -1;
}

// Checks a literal against the type it initialises; empty when it fits.
std::string CheckScalar(const TypeRef& type, const Value& v) {
  // NULL suits any type, including the types that the default branch below refuses for other
  // values.
  if (v.kind == ValueKind::Null) return {};
  // Shared range test for the integer types. The literal arrives as a magnitude and a sign, so the
  // two ends are tested separately, and max_positive is the largest value of the type.
  auto range = [&](bool is_signed, std::uint64_t max_positive) -> std::string {
    if (v.kind != ValueKind::Integer) return "expected an integer value";
    // A two's complement type reaches one further below zero: for sint8, -128 has magnitude 128
    // and passes 128 <= 127 + 1, while +128 fails. For uint64 the + 1 would wrap to zero, but
    // is_signed is tested first and the sum is never evaluated. For sint64 the sum is 2^63, which
    // still fits the unsigned magnitude.
    bool fits =
        v.negative ? (is_signed && v.magnitude <= max_positive + 1) : v.magnitude <= max_positive;
    if (!fits) return "integer value out of range for " + Utf8(CimTypeName(type.cim_type));
    return {};
  };
  switch (type.cim_type) {
    case kCimSint8:
      return range(true, 127);
    case kCimUint8:
      return range(false, 255);
    case kCimSint16:
      return range(true, 32767);
    case kCimUint16:
      return range(false, 65535);
    case kCimSint32:
      return range(true, 2147483647);
    case kCimUint32:
      return range(false, 4294967295u);
    case kCimSint64:
      return range(true, 9223372036854775807u);
    case kCimUint64:
      return range(false, std::numeric_limits<std::uint64_t>::max());
    case kCimReal32:
    case kCimReal64:
      // An integer literal is accepted for a real type, so "real32 x = 1;" passes; the value keeps
      // its Integer kind in the tree.
      return v.kind == ValueKind::Real || v.kind == ValueKind::Integer ? ""
                                                                       : "expected a real value";
    case kCimBoolean:
      return v.kind == ValueKind::Boolean ? "" : "expected TRUE or FALSE";
    case kCimString:
      return v.kind == ValueKind::String ? "" : "expected a string value";
    case kCimChar16:
      if (v.kind == ValueKind::Char16) return {};
      // A char16 may also be written as a plain number from 0 to 65535.
      if (v.kind == ValueKind::Integer && !v.negative && v.magnitude <= 0xFFFF) return {};
      return "expected a char16 value";
    case kCimDatetime: {
      if (v.kind != ValueKind::String) return "expected a datetime string";
      // yyyymmddHHMMSS.mmmmmmsUUU, or an interval ddddddddHHMMSS.mmmmmm:000
      const std::wstring& t = v.text;
      // Looks at the length and the two separator positions, not at the digits. In
      // "20240131120000.000000+060" the dot is at index 14, after 14 digits, and the sign at index
      // 21, after six more; three digits complete the 25 characters. A colon at index 21 marks an
      // interval.
      if (t.size() != 25 || t[14] != L'.' || (t[21] != L'+' && t[21] != L'-' && t[21] != L':')) {
        return "a datetime value has the form yyyymmddHHMMSS.mmmmmmsUUU";
      }
      return {};
    }
    case kCimReference: {
      // An alias is taken unresolved, since its instance may come later or in another file;
      // Compile checks that it exists.
      if (v.kind == ValueKind::Alias) return {};
      if (v.kind != ValueKind::String) return "expected an object path or an alias";
      ObjectPath path;
      std::wstring why;
      // A path that parses but names only a class is refused too, and then the parser's reason may
      // be empty, which is why the message adds it conditionally.
      if (FAILED(ParseObjectPath(v.text, &path, &why)) || !path.IsInstancePath()) {
        return "bad object path in reference value" + (why.empty() ? "" : ": " + Utf8(why));
      }
      return {};
    }
    case kCimObject:
      return v.kind == ValueKind::Alias ? "" : "expected an alias of an embedded instance";
    default:
      return "no value fits this type";
  }
}

// Checks a whole initializer, array or scalar, and returns an empty string when it fits. Expects
// the array suffix to be already stored in the type, so callers run ParseArraySuffix first.
std::string CheckValue(const TypeRef& type, const Value& v) {
  if (v.kind == ValueKind::Null) return {};
  if (!type.is_array) {
    if (v.kind == ValueKind::Array) return "an array value for a scalar";
    return CheckScalar(type, v);
  }
  if (v.kind != ValueKind::Array) return "expected an array value { ... }";
  // The declared size is an upper limit: for [4], three elements pass and five fail. Zero stands
  // for an array declared without a size.
  if (type.array_size != 0 && v.elements.size() > type.array_size) {
    return "more elements than the array's size " + std::to_string(type.array_size);
  }
  // Elements are checked as scalars, so a NULL element passes. The parser refuses nested braces,
  // so no element is itself an array.
  for (const auto& e : v.elements) {
    std::string why = CheckScalar(type, e);
    if (!why.empty()) return why;
  }
  return {};
}

// One reference to an alias, kept with its place so that an undefined name can be reported where
// it was used.
struct AliasUse {
  std::wstring name;
  SourceLocation location;
};

// What every file of one compilation shares.
struct State {
  // Borrowed, like the document below; Compile keeps both alive for the whole run.
  const ParseOptions* options = nullptr;
  Document* document = nullptr;
  std::wstring current_namespace;
  // Running total compared with max_values; it is never reset between files.
  std::size_t values = 0;
  // Where each alias was first defined. The upper-cased key makes the exact comparison of the map
  // ignore case, so lookups must upper-case the name as well.
  std::map<std::wstring, SourceLocation> aliases;  // upper-cased name
  // In the order of parsing, so the first undefined use is the one reported.
  std::vector<AliasUse> alias_uses;
  Diagnostic error;
};

// Parser for one file. Each parse method starts with tok_ on the first token of its construct and,
// on success, leaves tok_ on the first token after it. A false result means that st_.error is
// already filled in, so callers just pass it up; setting another error on the way would hide the
// precise place.
class UnitParser {
 public:
  UnitParser(State* state, std::wstring_view text, std::string file, int depth)
      : st_(*state), lexer_(text), file_(std::move(file)), depth_(depth) {}

  // Reads declarations until the end of the text. The first Advance loads the lookahead token that
  // the other methods rely on.
  bool Run() {
    if (!Advance()) return false;
    while (tok_.kind != TokenKind::End) {
      if (IsPunct(L'#')) {
        if (!ParsePragma()) return false;
        continue;
      }
      std::vector<Qualifier> qualifiers;
      if (IsPunct(L'[') && !ParseQualifierList(&qualifiers)) return false;
      if (IsWord(L"class")) {
        if (!ParseClass(std::move(qualifiers))) return false;
      } else if (IsWord(L"instance")) {
        // A qualifier declaration cannot carry qualifiers of its own; with a list in front, it
        // falls through to the error.
        if (!ParseInstance(std::move(qualifiers))) return false;
      } else if (IsWord(L"qualifier") && qualifiers.empty()) {
        if (!ParseQualifierDecl()) return false;
      } else {
        return Fail(qualifiers.empty() ? "expected 'class', 'instance of', 'qualifier' or '#pragma'"
                                       : "expected 'class' or 'instance of' after qualifiers");
      }
    }
    return true;
  }

 private:
  // ---- tokens ----
  bool Advance() {
    std::string message;
    int line = 0;
    int column = 0;
    // A lexical error lies in text not yet turned into a token, so its position comes from the
    // lexer and not from tok_.
    if (lexer_.Next(&tok_, &message, &line, &column)) return true;
    return FailAt(line, column, message);
  }
  bool IsPunct(wchar_t c) const { return tok_.kind == TokenKind::Punct && tok_.punct == c; }
  // Keywords are ordinary identifiers recognised by position and without regard to case. None is
  // reserved, so a property may be called "class" or "scope".
  bool IsWord(std::wstring_view word) const {
    return tok_.kind == TokenKind::Identifier && EqualsIgnoreCase(tok_.text, word);
  }
  SourceLocation Here() const { return {file_, tok_.line, tok_.column}; }

  // Always returns false, so that a caller can record the error and leave in one return statement.
  bool FailAt(int line, int column, std::string message) {
    st_.error.location = {file_, line, column};
    st_.error.message = std::move(message);
    return false;
  }
  bool Fail(std::string message) { return FailAt(tok_.line, tok_.column, std::move(message)); }
  bool FailAt(const SourceLocation& where, std::string message) {
    st_.error.location = where;
    st_.error.message = std::move(message);
    return false;
  }

  // Requires the given punctuation and steps past it. The narrowing cast in the message relies on
  // callers passing ASCII characters, as they do here.
  bool Expect(wchar_t c, const char* context) {
    if (!IsPunct(c)) {
      return Fail(std::string("expected '") + static_cast<char>(c) + "' " + context);
    }
    return Advance();
  }
  bool TakeIdentifier(std::wstring* out, const char* what) {
    if (tok_.kind != TokenKind::Identifier) return Fail(std::string("expected ") + what);
    *out = tok_.text;
    return Advance();
  }

  // Finds a namespace without regard to case, or appends it on first use. A namespace therefore
  // keeps the spelling it was first given, and one opened several times collects its declarations
  // in one entry.
  NamespaceDecls& Namespace(const std::wstring& name) {
    for (auto& ns : st_.document->namespaces) {
      if (EqualsIgnoreCase(ns.name, name)) return ns;
    }
    st_.document->namespaces.push_back({});
    st_.document->namespaces.back().name = name;
    return st_.document->namespaces.back();
  }
  NamespaceDecls& Current() { return Namespace(st_.current_namespace); }

  // ---- values ----
  bool CountValue() {
    // Counts before comparing, so exactly max_values values are allowed. An array counts once for
    // itself and once for each element: {1, 2} uses up three.
    if (++st_.values > st_.options->max_values) return Fail("too many values in one compilation");
    return true;
  }

  // Reads one scalar or alias. Braces are not accepted here, which is what keeps value parsing
  // free of recursion.
  bool ParseConstant(Value* out) {
    SourceLocation start = Here();
    if (!CountValue()) return false;
    *out = Value{};
    // The sign is a token of its own and must be followed by a number; "-TRUE" is an error.
    if (IsPunct(L'-') || IsPunct(L'+')) {
      bool negative = IsPunct(L'-');
      if (!Advance()) return false;
      if (tok_.kind == TokenKind::Integer) {
        out->kind = ValueKind::Integer;
        // Minus zero is stored as plain zero; otherwise "-0" would be refused for the unsigned
        // types in CheckScalar.
        out->negative = negative && tok_.magnitude != 0;
        out->magnitude = tok_.magnitude;
      } else if (tok_.kind == TokenKind::Real) {
        out->kind = ValueKind::Real;
        out->real = negative ? -tok_.real : tok_.real;
      } else {
        return Fail(std::string("expected a number after '") + (negative ? '-' : '+') + "'");
      }
      return Advance();
    }
    switch (tok_.kind) {
      case TokenKind::Integer:
        out->kind = ValueKind::Integer;
        out->magnitude = tok_.magnitude;
        return Advance();
      case TokenKind::Real:
        out->kind = ValueKind::Real;
        out->real = tok_.real;
        return Advance();
      case TokenKind::Char16:
        out->kind = ValueKind::Char16;
        out->text = tok_.text;
        return Advance();
      case TokenKind::String:
        // Adjacent string literals are one value (DSP0004 stringValue).
        out->kind = ValueKind::String;
        // A run of literals counts as one value whatever its length: "ab" "cd" gives abcd.
        while (tok_.kind == TokenKind::String) {
          // Tested before appending, so the joined text never exceeds the limit. The error points
          // at the first literal of the run, not at the one that went over.
          if (out->text.size() + tok_.text.size() > st_.options->max_input_bytes) {
            return FailAt(start, "string value too long");
          }
          out->text += tok_.text;
          if (!Advance()) return false;
        }
        return true;
      case TokenKind::Alias:
        out->kind = ValueKind::Alias;
        out->text = tok_.text;
        // Recorded for the check at the end of Compile; without this entry an undefined alias
        // would go unnoticed.
        st_.alias_uses.push_back({tok_.text, start});
        return Advance();
      case TokenKind::Identifier:
        if (IsWord(L"TRUE") || IsWord(L"FALSE")) {
          out->kind = ValueKind::Boolean;
          out->boolean = IsWord(L"TRUE");
          return Advance();
        }
        if (IsWord(L"NULL")) {
          out->kind = ValueKind::Null;
          return Advance();
        }
        break;
      default:
        break;
    }
    return Fail("expected a value");
  }

  // A constant, an alias or an array of them.
  bool ParseInitializer(Value* out) {
    // Without a brace the initializer is a single constant, and ParseConstant does its own
    // counting.
    if (!IsPunct(L'{')) return ParseConstant(out);
    if (!CountValue()) return false;
    *out = Value{};
    out->kind = ValueKind::Array;
    if (!Advance()) return false;
    // An empty array is valid. A trailing comma is not: after "{1," the loop wants another
    // constant and fails on '}'.
    if (IsPunct(L'}')) return Advance();
    for (;;) {
      if (IsPunct(L'{')) return Fail("arrays cannot nest");
      // Checked before the element is read, so a limit of 2 accepts two elements and refuses the
      // third.
      if (out->elements.size() >= st_.options->max_array_elements) {
        return Fail("too many array elements");
      }
      Value element;
      if (!ParseConstant(&element)) return false;
      out->elements.push_back(std::move(element));
      if (IsPunct(L'}')) return Advance();
      if (!Expect(L',', "or '}' in array value")) return false;
    }
  }

  // ---- qualifiers ----
  bool ParseQualifierList(std::vector<Qualifier>* out) {
    // At least one qualifier is required, so "[]" fails on the missing name.
    if (!Advance()) return false;  // '['
    for (;;) {
      Qualifier q;
      q.location = Here();
      if (!TakeIdentifier(&q.name, "a qualifier name")) return false;
      // Names are unique within one list, ignoring case. The check comes before the value is read,
      // so the error is about the repeated name even when its value is bad too.
      for (const auto& other : *out) {
        if (EqualsIgnoreCase(other.name, q.name)) {
          return FailAt(q.location, "qualifier '" + Utf8(q.name) + "' is given twice");
        }
      }
      if (IsPunct(L'(')) {
        if (!Advance()) return false;
        if (!ParseInitializer(&q.value)) return false;
        q.has_value = true;
        // The value is stored as written. A qualifier's type comes from its declaration, which is
        // not consulted here.
        if (!Expect(L')', "after qualifier value")) return false;
      } else if (IsPunct(L'{')) {
        // An array value may follow the name directly, as in Values{"a", "b"}; ParseInitializer
        // consumes both braces itself.
        if (!ParseInitializer(&q.value)) return false;
        q.has_value = true;
      }
      if (IsPunct(L':')) {
        if (!Advance()) return false;
        if (tok_.kind != TokenKind::Identifier) return Fail("expected a flavor after ':'");
        // Flavors are separated by spaces alone, so every identifier up to the next punctuation
        // belongs to this qualifier.
        while (tok_.kind == TokenKind::Identifier) {
          q.flavors.push_back(tok_.text);
          if (!Advance()) return false;
        }
      }
      out->push_back(std::move(q));
      if (IsPunct(L']')) return Advance();
      if (!Expect(L',', "or ']' in qualifier list")) return false;
    }
  }

  // ---- types ----
  // A CIM type name, or `Class REF`; `void` only where allowed.
  bool ParseType(TypeRef* type, bool allow_void, const char* what) {
    // The order of the tests matters: type names, void and a bare ref are ruled out first, and
    // whatever word remains is taken as a class name that must be followed by REF.
    if (tok_.kind != TokenKind::Identifier) return Fail(std::string("expected ") + what);
    int cim = DataType(tok_.text);
    if (cim >= 0) {
      type->cim_type = cim;
      return Advance();
    }
    if (IsWord(L"void")) {
      if (!allow_void) return Fail("void is only a method's result type");
      type->cim_type = kCimEmpty;
      return Advance();
    }
    if (IsWord(L"ref")) {  // an untyped reference: "ref Name"
      type->cim_type = kCimReference;
      return Advance();
    }
    std::wstring class_name = tok_.text;
    if (!Advance()) return false;
    if (!IsWord(L"ref")) {
      return Fail("expected 'REF' after class name '" + Utf8(class_name) + "' (or a CIM type)");
    }
    type->cim_type = kCimReference;
    type->ref_class = std::move(class_name);
    return Advance();
  }

  // The suffix stands after the name, as in "uint8 Data[16]", so this runs once the name has been
  // taken. With no bracket it succeeds and changes nothing.
  bool ParseArraySuffix(TypeRef* type) {
    if (!IsPunct(L'[')) return true;
    type->is_array = true;
    if (!Advance()) return false;
    if (tok_.kind == TokenKind::Integer) {
      // An explicit zero is refused because array_size 0 already means that no size was given; the
      // upper bound keeps the cast below from losing bits.
      if (tok_.magnitude == 0 || tok_.magnitude > std::numeric_limits<std::uint32_t>::max()) {
        return Fail("array size out of range");
      }
      type->array_size = static_cast<std::uint32_t>(tok_.magnitude);
      if (!Advance()) return false;
    }
    return Expect(L']', "after array size");
  }

  // ---- declarations ----
  bool ParsePragma() {
    SourceLocation where = Here();
    if (!Advance()) return false;  // '#'
    if (!IsWord(L"pragma")) return Fail("expected 'pragma' after '#'");
    if (!Advance()) return false;
    std::wstring name;
    if (!TakeIdentifier(&name, "a pragma name")) return false;
    std::vector<Value> args;
    if (IsPunct(L'(')) {
      if (!Advance()) return false;
      if (!IsPunct(L')')) {
        for (;;) {
          Value v;
          if (!ParseConstant(&v)) return false;
          args.push_back(std::move(v));
          if (IsPunct(L')')) break;
          if (!Expect(L',', "or ')' in pragma arguments")) return false;
        }
      }
      // This already loads the token after ')'. An include then runs with its own parser and
      // lexer, so that token is still waiting when the outer file resumes.
      if (!Advance()) return false;  // ')'
    }
    bool one_string = args.size() == 1 && args[0].kind == ValueKind::String;
    if (EqualsIgnoreCase(name, L"namespace")) {
      if (!one_string) return FailAt(where, "#pragma namespace takes one string");
      return SetNamespace(args[0].text, where);
    }
    if (EqualsIgnoreCase(name, L"include")) {
      if (!one_string) return FailAt(where, "#pragma include takes one string");
      return Include(args[0].text, where);
    }
    Pragma p;
    p.name = std::move(name);
    p.location = where;
    // No argument leaves the default value, one is stored directly, and several become an array:
    // ("a", "b") is kept as a two-element array value.
    if (args.size() == 1) {
      p.value = std::move(args[0]);
    } else if (!args.empty()) {
      p.value.kind = ValueKind::Array;
      p.value.elements = std::move(args);
    }
    st_.document->other_pragmas.push_back(std::move(p));
    return true;
  }

  // "\\\\.\\root\\QRT", "//./root/QRT" and names whose first level is
  // "root" are absolute; any other name is taken below the current
  // namespace, as MOF compilers treat relative namespace names.
  bool SetNamespace(const std::wstring& text, const SourceLocation& where) {
    std::vector<std::wstring> parts;
    if (!SplitNamespace(text, &parts)) {
      return FailAt(where, "bad namespace name \"" + Utf8(text) + "\"");
    }
    // Two leading separators, of either kind and even mixed, announce a server part.
    bool has_server = text.size() >= 2 && (text[0] == L'\\' || text[0] == L'/') &&
                      (text[1] == L'\\' || text[1] == L'/');
    std::wstring name;
    // With root\default current, "sub" becomes root\default\sub, whereas "root\cimv2" starts from
    // an empty name and stays as it is.
    if (!has_server && !EqualsIgnoreCase(parts[0], L"root")) name = st_.current_namespace;
    for (const auto& part : parts) {
      if (!name.empty()) name += L'\\';
      name += part;
    }
    // Creates the namespace even if nothing is declared in it, and takes over the spelling stored
    // first, so messages name it consistently.
    st_.current_namespace = Namespace(name).name;
    return true;
  }

  bool Include(const std::wstring& name, const SourceLocation& where);

  // Parses the whole class into a local and adds it to the namespace at the end, so a class that
  // fails never reaches the tree.
  bool ParseClass(std::vector<Qualifier> qualifiers) {
    ClassDecl decl;
    decl.location = Here();
    decl.qualifiers = std::move(qualifiers);
    if (!Advance()) return false;  // 'class'
    if (!TakeIdentifier(&decl.name, "a class name after 'class'")) return false;
    if (IsPunct(L':')) {
      if (!Advance()) return false;
      if (!TakeIdentifier(&decl.superclass, "a superclass name after ':'")) return false;
    }
    if (!Expect(L'{', "after the class name")) return false;
    while (!IsPunct(L'}')) {
      // The member parser would fail at the end of the text anyway; this gives a message about the
      // missing brace instead.
      if (tok_.kind == TokenKind::End) return Fail("expected '}' at the end of the class");
      if (!ParseFeature(&decl)) return false;
    }
    if (!Advance()) return false;
    if (!Expect(L';', "after class declaration")) return false;
    // Looked up after the body. Classes of the same name may exist in different namespaces, but
    // only once in each, whichever files they come from.
    NamespaceDecls& ns = Current();
    for (const auto& other : ns.classes) {
      if (EqualsIgnoreCase(other.name, decl.name)) {
        return FailAt(decl.location, "class " + Utf8(decl.name) + " is already declared in " +
                                         Utf8(ns.name) + " at " + Where(other.location));
      }
    }
    ns.classes.push_back(std::move(decl));
    return true;
  }

  // Properties and methods share one set of names, so a method may not reuse a property's name.
  // The lists hold only finished members, hence the call before the new one is added.
  bool FeatureNameFree(const ClassDecl& decl, const std::wstring& name,
                       const SourceLocation& where) {
    for (const auto& p : decl.properties) {
      if (EqualsIgnoreCase(p.name, name)) {
        return FailAt(where, "'" + Utf8(name) + "' is declared twice in class " + Utf8(decl.name));
      }
    }
    for (const auto& m : decl.methods) {
      if (EqualsIgnoreCase(m.name, name)) {
        return FailAt(where, "'" + Utf8(name) + "' is declared twice in class " + Utf8(decl.name));
      }
    }
    return true;
  }

  // A property and a method begin alike, with qualifiers, type and name; the token after the name
  // decides, and '(' means a method.
  bool ParseFeature(ClassDecl* decl) {
    std::vector<Qualifier> qualifiers;
    SourceLocation where = Here();
    if (IsPunct(L'[') && !ParseQualifierList(&qualifiers)) return false;
    TypeRef type;
    // void is let through here because it is not yet known whether a method follows; the property
    // branch refuses it later.
    if (!ParseType(&type, true, "a property type or '}'")) return false;
    SourceLocation name_at = Here();
    std::wstring name;
    if (!TakeIdentifier(&name, "a property or method name")) return false;
    if (!FeatureNameFree(*decl, name, name_at)) return false;
    if (IsPunct(L'(')) {
      MethodDecl method;
      method.name = std::move(name);
      method.return_type = type;
      method.qualifiers = std::move(qualifiers);
      method.location = where;
      if (!ParseParameters(&method)) return false;
      if (!Expect(L';', "after method declaration")) return false;
      decl->methods.push_back(std::move(method));
      return true;
    }
    if (type.cim_type == kCimEmpty) return FailAt(where, "a property cannot be void");
    PropertyDecl prop;
    prop.name = std::move(name);
    prop.qualifiers = std::move(qualifiers);
    prop.location = where;
    // Must run before the type is copied into prop, or the array flag and size would be lost and
    // the default checked as a scalar.
    if (!ParseArraySuffix(&type)) return false;
    prop.type = type;
    if (IsPunct(L'=')) {
      if (!Advance()) return false;
      // Remembered because tok_ has moved past the value by the time a type mismatch is found.
      SourceLocation value_at = Here();
      if (!ParseInitializer(&prop.default_value)) return false;
      prop.has_default = true;
      std::string why = CheckValue(prop.type, prop.default_value);
      if (!why.empty()) return FailAt(value_at, why);
    }
    if (!Expect(L';', "after property declaration")) return false;
    decl->properties.push_back(std::move(prop));
    return true;
  }

  // Entered on '(' and left after ')'. An empty list is valid, but a comma must be followed by
  // another parameter.
  bool ParseParameters(MethodDecl* method) {
    if (!Advance()) return false;  // '('
    if (IsPunct(L')')) return Advance();
    for (;;) {
      ParameterDecl param;
      param.location = Here();
      if (IsPunct(L'[') && !ParseQualifierList(&param.qualifiers)) return false;
      if (!ParseType(&param.type, false, "a parameter type")) return false;
      SourceLocation name_at = Here();
      if (!TakeIdentifier(&param.name, "a parameter name")) return false;
      for (const auto& other : method->parameters) {
        if (EqualsIgnoreCase(other.name, param.name)) {
          return FailAt(name_at, "parameter '" + Utf8(param.name) + "' is declared twice");
        }
      }
      if (!ParseArraySuffix(&param.type)) return false;
      method->parameters.push_back(std::move(param));
      if (IsPunct(L')')) return Advance();
      if (!Expect(L',', "or ')' after method parameter")) return false;
    }
  }

  bool ParseInstance(std::vector<Qualifier> qualifiers) {
    InstanceDecl decl;
    decl.location = Here();
    decl.qualifiers = std::move(qualifiers);
    if (!Advance()) return false;  // 'instance'
    if (!IsWord(L"of")) return Fail("expected 'of' after 'instance'");
    if (!Advance()) return false;
    if (!TakeIdentifier(&decl.class_name, "a class name after 'instance of'")) return false;
    if (IsWord(L"as")) {
      if (!Advance()) return false;
      if (tok_.kind != TokenKind::Alias) return Fail("expected an alias such as $Name after 'as'");
      decl.alias = tok_.text;
      std::wstring key = zx::text::ToUpper(decl.alias);
      // Registered before the body is read, so an instance can refer to itself. emplace leaves an
      // existing entry alone, so on a clash the message can show the first definition.
      auto [it, fresh] = st_.aliases.emplace(key, Here());
      if (!fresh) {
        return Fail("alias $" + Utf8(decl.alias) + " is already defined at " + Where(it->second));
      }
      if (!Advance()) return false;
    }
    if (!Expect(L'{', "after the instance's class name")) return false;
    while (!IsPunct(L'}')) {
      if (tok_.kind == TokenKind::End) return Fail("expected '}' at the end of the instance");
      PropertyValue pv;
      pv.location = Here();
      if (IsPunct(L'[') && !ParseQualifierList(&pv.qualifiers)) return false;
      SourceLocation name_at = Here();
      if (!TakeIdentifier(&pv.name, "a property name or '}'")) return false;
      // Compares with the values already stored in this instance, so each property can be set at
      // most once.
      for (const auto& other : decl.values) {
        if (EqualsIgnoreCase(other.name, pv.name)) {
          return FailAt(name_at, "property '" + Utf8(pv.name) + "' is given twice");
        }
      }
      if (!Expect(L'=', "after the property name")) return false;
      // Only the syntax is checked. The instance's class is not looked up, so it need not be
      // declared in this compilation, and the value is not compared with a property type.
      if (!ParseInitializer(&pv.value)) return false;
      if (!Expect(L';', "after property value")) return false;
      decl.values.push_back(std::move(pv));
    }
    if (!Advance()) return false;
    if (!Expect(L';', "after instance declaration")) return false;
    Current().instances.push_back(std::move(decl));
    return true;
  }

  // Reads name, type, optional default, required scope and optional flavor, in that fixed order,
  // for example: qualifier Key : boolean = FALSE, scope(property), flavor(DisableOverride);
  bool ParseQualifierDecl() {
    QualifierDecl decl;
    decl.location = Here();
    if (!Advance()) return false;  // 'qualifier'
    if (!TakeIdentifier(&decl.name, "a qualifier name after 'qualifier'")) return false;
    if (!Expect(L':', "after the qualifier name")) return false;
    if (tok_.kind != TokenKind::Identifier || DataType(tok_.text) < 0) {
      return Fail("expected the qualifier's type");
    }
    decl.type.cim_type = DataType(tok_.text);
    if (!Advance()) return false;
    if (!ParseArraySuffix(&decl.type)) return false;
    if (IsPunct(L'=')) {
      if (!Advance()) return false;
      SourceLocation value_at = Here();
      if (!ParseInitializer(&decl.default_value)) return false;
      decl.has_default = true;
      std::string why = CheckValue(decl.type, decl.default_value);
      if (!why.empty()) return FailAt(value_at, why);
    }
    if (!Expect(L',', "before the qualifier's scope")) return false;
    if (!IsWord(L"scope")) return Fail("expected 'scope'");
    if (!Advance()) return false;
    // Scope and flavor words are stored as written and not compared with a list of known ones.
    if (!ParseWordList(&decl.scopes, "scope")) return false;
    if (IsPunct(L',')) {
      if (!Advance()) return false;
      if (!IsWord(L"flavor")) return Fail("expected 'flavor'");
      if (!Advance()) return false;
      if (!ParseWordList(&decl.flavors, "flavor")) return false;
    }
    if (!Expect(L';', "after qualifier declaration")) return false;
    Current().qualifiers.push_back(std::move(decl));
    return true;
  }

  // Reads a parenthesised list with at least one word; the keyword before it has been consumed by
  // the caller.
  bool ParseWordList(std::vector<std::wstring>* out, const std::string& what) {
    if (!Expect(L'(', ("after '" + what + "'").c_str())) return false;
    for (;;) {
      std::wstring word;
      if (!TakeIdentifier(&word, ("a " + what + " name").c_str())) return false;
      out->push_back(std::move(word));
      if (IsPunct(L')')) return Advance();
      if (!Expect(L',', ("or ')' in the " + what + " list").c_str())) return false;
    }
  }

  // A reference, so a nested parser's changes are seen by the outer one as soon as it resumes.
  State& st_;
  Lexer lexer_;
  Token tok_;
  // Path of this unit, used in its error locations and as the base for relative includes.
  std::string file_;
  // 0 for the outermost unit, one more for each include on the way down.
  int depth_;
};

// Loads a file whole, or returns false with a reason in error. The reason carries no path; callers
// add it or put it in the location.
bool ReadFile(const std::filesystem::path& path, std::size_t max_bytes, std::string* out,
              std::string* error) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    *error = "cannot open file: " + ec.message();
    return false;
  }
  // The size is tested before anything is loaded, so an oversized file costs no memory. A file of
  // exactly max_bytes is accepted.
  if (size > max_bytes) {
    *error = "file too large (" + std::to_string(size) + " bytes)";
    return false;
  }
  // Binary mode keeps the bytes as they are; newline translation would damage UTF-16 text.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open file";
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "cannot read file";
    return false;
  }
  return true;
}

// Compiles one unit of text into the shared state.
bool CompileUnit(State* state, std::string_view bytes, const std::string& file, int depth) {
  if (bytes.size() > state->options->max_input_bytes) {
    state->error = {{file, 0, 0}, "input too large (" + std::to_string(bytes.size()) + " bytes)"};
    return false;
  }
  std::wstring text;
  int line = 0;
  int column = 0;
  if (!DecodeMofText(bytes, &text, &line, &column)) {
    state->error = {{file, line, column}, "malformed UTF-8 or UTF-16 text"};
    return false;
  }
  // The decoded text is a local that outlives the parser, which was given only a view of it.
  UnitParser parser(state, text, file, depth);
  return parser.Run();
}

bool UnitParser::Include(const std::wstring& name, const SourceLocation& where) {
  if (!st_.options->allow_include) return FailAt(where, "#pragma include is not allowed here");
  // With a limit of 8, units at depth 0 to 8 are read and one at depth 9 is refused. This also
  // ends a file that includes itself.
  if (depth_ + 1 > st_.options->max_include_depth) return FailAt(where, "includes nest too deeply");
  std::string relative = Utf8(name);
  for (char& c : relative) {
    // Lets an include written with backslashes, such as sub\a.mof, work on platforms where only
    // '/' separates directories.
    if (c == '\\') c = '/';
  }
  std::filesystem::path path(relative);
  if (path.is_relative()) path = std::filesystem::path(file_).parent_path() / path;
  std::string bytes;
  std::string why;
  if (!ReadFile(path, st_.options->max_input_bytes, &bytes, &why)) {
    return FailAt(where, "cannot include \"" + path.string() + "\": " + why);
  }
  return CompileUnit(&st_, bytes, path.string(), depth_ + 1);
}

// On failure the document is emptied, so callers never receive a half-built tree. The catch blocks
// reset the whole result for the same reason, as an exception can strike midway.
ParseResult Compile(std::string_view bytes, const std::string& file, const ParseOptions& options) {
  ParseResult result;
  try {
    State state;
    state.options = &options;
    state.document = &result.document;
    state.current_namespace = options.default_namespace;
    if (!CompileUnit(&state, bytes, file, 0)) {
      result.error = std::move(state.error);
      result.document = {};
      return result;
    }
    // Done only after all units are read, which permits forward references and references across
    // files.
    for (const auto& use : state.alias_uses) {
      if (state.aliases.count(zx::text::ToUpper(use.name)) == 0) {
        result.error = {use.location, "undefined alias $" + Utf8(use.name)};
        result.document = {};
        return result;
      }
    }
    result.ok = true;
  } catch (const std::bad_alloc&) {
    result = {};
    result.error = {{file, 0, 0}, "out of memory"};
  } catch (const std::exception& e) {
    result = {};
    result.error = {{file, 0, 0}, e.what()};
  }
  return result;
}

}  // namespace

// A column is printed only together with a line, so an error about the whole input reads "a.mof:
// out of memory".
std::string Diagnostic::ToString() const {
  std::string out = location.file;
  if (location.line > 0) {
    out += ":" + std::to_string(location.line);
    if (location.column > 0) out += ":" + std::to_string(location.column);
  }
  out += ": ";
  out += message;
  return out;
}

ParseResult ParseMof(std::string_view text, std::string_view file_name,
                     const ParseOptions& options) {
  return Compile(text, std::string(file_name), options);
}

ParseResult ParseMofFile(const std::filesystem::path& path) {
  ParseOptions options;
  options.allow_include = true;
  return ParseMofFile(path, options);
}

// Compile turns its own exceptions into results; the handler here covers what runs outside it,
// such as allocation while the file is being read.
ParseResult ParseMofFile(const std::filesystem::path& path, const ParseOptions& options) {
  try {
    std::string bytes;
    std::string why;
    if (!ReadFile(path, options.max_input_bytes, &bytes, &why)) {
      ParseResult result;
      result.error = {{path.string(), 0, 0}, why};
      return result;
    }
    return Compile(bytes, path.string(), options);
  } catch (const std::exception&) {
    ParseResult result;
    result.error = {{path.string(), 0, 0}, "cannot read file"};
    return result;
  }
}

}  // namespace zx::wmi::mof
