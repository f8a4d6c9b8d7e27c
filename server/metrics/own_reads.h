// The reads zxcimd makes for itself to collect its metrics, told apart from
// clients' requests by the very call context object they carry: they may
// read every namespace whatever the rules of the rights file say (the
// scraping client's metrics right was checked already), and do nothing
// else. A client's call context is never that object, whatever its user
// name, so no client gains anything from it.
#pragma once

#include <memory>

#include "cimom/access.h"
#include "compat/win32/security.h"

namespace zx::metrics {

class OwnReads {
 public:
  // The context names the process's own user.
  OwnReads();

  // What the collection installs on its thread (ScopedCallContext).
  const std::shared_ptr<const platform::CallContext>& context() const { return context_; }

  // `inner` for every call but the collection's reads, which pass.
  cimom::AccessCheck Wrap(cimom::AccessCheck inner) const;

 private:
  std::shared_ptr<const platform::CallContext> context_;
};

}  // namespace zx::metrics
