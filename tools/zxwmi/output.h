// How zxwmi prints objects, in its three formats.
//
// text   MOF instance blocks (DMTF DSP0004 syntax): the object path as a
//        comment line, `instance of CLASS`, `{`, one `Name = value;` line per
//        non-NULL property in the class's order (strings quoted and escaped
//        as MOF writes them, arrays as {a, b}), `};`, and a blank line.
//        Class objects (meta_class queries) print as their class text.
// json   one object per instance: __CLASS, __RELPATH, __PATH, then every
//        property (NULL as null; integers, uint64 included, as numbers;
//        booleans; datetimes and references as strings; arrays as arrays;
//        embedded objects as objects). Lists print as an array.
// table  one row per object with the named properties (default: the keys,
//        or every property of objects without keys), a header row, columns
//        padded with blanks; NULL is an empty cell, strings are unquoted.
//
// `properties` (from --props) restricts what is printed; a name an object
// lacks is an error (FormatError), nothing is printed then.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/wmi/interfaces.h"

namespace zx::zxwmi {

enum class Format { kText, kJson, kTable };

// A property named in --props that an object does not have.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Objects = std::vector<com::ComPtr<IWbemClassObject>>;

// A list (enum, query, assoc, refs); json prints an array even for one.
void PrintObjects(const Objects& objects, Format format,
                  const std::vector<std::wstring>& properties, std::ostream& out);
// One object (get); json prints the object itself.
void PrintObject(IWbemClassObject* object, Format format,
                 const std::vector<std::wstring>& properties, std::ostream& out);
// Out-parameters (call): json prints an object of the parameters only.
void PrintOutParameters(IWbemClassObject* parameters, Format format,
                        const std::vector<std::wstring>& properties, std::ostream& out);
// One event as it arrives (watch), flushed at once: json on one line (so
// that a stream of events pipes into jq), text as a MOF block, table as one
// row with the header before the `first`.
void PrintEvent(IWbemClassObject* event, Format format, const std::vector<std::wstring>& properties,
                bool first, std::ostream& out);
// Class names (classes).
void PrintClassNames(const std::vector<std::wstring>& names, Format format, std::ostream& out);

}  // namespace zx::zxwmi
