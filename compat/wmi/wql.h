// WQL, the query language of the object manager: the data-query subset
//
//   SELECT * | prop {, prop} FROM class [WITHIN seconds] [WHERE condition]
//   condition := term {OR term};  term := factor {AND factor}
//   factor    := NOT factor | '(' condition ')' | comparison
//   comparison := prop op literal | literal op prop | prop IS [NOT] NULL
//               | prop ISA "Class"
//   op := = | <> | != | < | > | <= | >=
//   literal := "text" | 'text' | integer (-5, 0x1F) | real | TRUE | FALSE | NULL
//
// A property name may reach into an embedded object: TargetInstance.Size.
// WITHIN (the polling interval of an event query) takes a positive number
// of seconds, fractions allowed; it is a keyword only in that place.
//
// Keywords and property names are case-insensitive. Inside a quoted text a
// backslash escapes the next character. Any text is accepted without
// preconditions: a query that does not parse gets WBEM_E_INVALID_QUERY and a
// one-line reason; length and nesting are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compat/com/types.h"

namespace zx::wmi {

inline constexpr std::size_t kMaxWqlLength = 65536;  // characters
inline constexpr std::size_t kMaxWqlNesting = 64;    // parentheses and NOT
inline constexpr std::size_t kMaxWqlComparisons = 4096;

// A property value or literal: NULL, boolean, signed, unsigned, real, text.
using WqlValue =
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::wstring>;

enum class WqlOp {
  Equal,
  NotEqual,
  Less,
  Greater,
  LessEqual,
  GreaterEqual,
  IsNull,
  IsNotNull,
  IsA,  // literal holds the class name
};

struct Condition {
  enum class Kind { Compare, And, Or, Not };
  Kind kind = Kind::Compare;
  // Compare: `property op literal` (a literal written first is turned round).
  std::wstring property;
  WqlOp op = WqlOp::Equal;
  WqlValue literal;
  // And / Or: two or more operands; Not: one.
  std::vector<Condition> operands;

  bool operator==(const Condition&) const = default;
};

struct WqlQuery {
  bool select_all = false;               // SELECT *
  std::vector<std::wstring> properties;  // SELECT A, B (as written)
  std::wstring class_name;               // as written; "meta_class" for class queries
  bool meta_class = false;               // FROM meta_class: the answer is class objects
  // For the form `SELECT * FROM meta_class WHERE __CLASS = "X"`: X.
  std::wstring meta_class_name;
  std::optional<double> within;  // seconds, positive
  bool has_where = false;
  Condition where;

  // Every property name the WHERE clause reads, once each (first spelling).
  std::vector<std::wstring> WhereProperties() const;
  bool operator==(const WqlQuery&) const = default;
};

// What the evaluator asks of the object a condition is tested on.
class PropertyLookup {
 public:
  virtual ~PropertyLookup() = default;
  // The property's value (std::monostate for NULL); false when the object
  // has no property of that name. Names come as the query wrote them.
  virtual bool Get(std::wstring_view name, WqlValue* value) const = 0;
  // `property ISA "Class"`: whether the object held by the property (or the
  // object itself for "__THIS") is of that class or derived from it.
  virtual bool IsA(std::wstring_view property, std::wstring_view class_name) const = 0;
};

HRESULT ParseWql(std::wstring_view text, WqlQuery* out);
HRESULT ParseWql(std::wstring_view text, WqlQuery* out, std::wstring* error);

// Whether the object satisfies the condition. String comparisons ignore
// case; numbers compare by value across signed, unsigned and real; booleans
// support = and <> only. A comparison with NULL on either side, of
// incompatible types, or on a property the object lacks is false (IS NULL
// and IS NOT NULL included for a missing property).
bool Evaluate(const Condition& condition, const PropertyLookup& lookup);
// True when the query has no WHERE clause or its condition holds.
bool Matches(const WqlQuery& query, const PropertyLookup& lookup);

// Canonical text that parses back to the same query:
// `SELECT A,B FROM C WHERE ((X = 1) AND (NOT (Y IS NULL)))`.
std::wstring FormatWql(const WqlQuery& query);
std::wstring FormatCondition(const Condition& condition);

}  // namespace zx::wmi
