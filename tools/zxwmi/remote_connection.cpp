// The seam for `zxwmi --url`: a remote connection is a Connection whose Open
// gives an IWbemServices of the server's namespace. This build has no
// remote client yet; the CIM-XML client fills this function in.
#include "tools/zxwmi/zxwmi.h"

namespace zx::zxwmi {

RemoteConnector DefaultRemoteConnector() { return {}; }

}  // namespace zx::zxwmi
