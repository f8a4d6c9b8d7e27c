// A fresh platform state root for one test, removed afterwards.
#pragma once

#include "compat/win32/state_root.h"
#include "tests/support/scratch_dir.h"

namespace zx::test {

class TempRoot : public ScratchRoot {
 public:
  TempRoot() : ScratchRoot("zxwin32") {}
};

}  // namespace zx::test
