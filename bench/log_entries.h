// What the benchmarks of the management log share.
#pragma once

#include <cstddef>

#include "compat/wmi/interfaces.h"

namespace zx::bench {

// One forward-only enumeration of QRT_CommonLogEntry, every instance taken
// and released; how many came (0 when the enumeration could not start).
std::size_t EnumerateLogEntries(IWbemServices* services);

}  // namespace zx::bench
