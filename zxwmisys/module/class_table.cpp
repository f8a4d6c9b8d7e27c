// The module's own class table: the roster as it stands.
#include "zxwmisys/module/class_table.h"

namespace zx::module {

std::span<const ClassTableRow> ClassTable() { return kClassRoster; }

}  // namespace zx::module
