// zxwmi watch through the root's service (zxcimd on <root>/run/zxcimd.sock).
// CIM-XML carries no event query, so the watch subscribes the standard way:
// it listens on the loopback interface itself (the listener of `zxwmi
// listen`) and makes, in root\interop, a CIM_IndicationFilter with the
// query, a CIM_ListenerDestinationCIMXML naming its listener and a
// CIM_IndicationSubscription of the two. The service delivers each event
// as an ExportIndication, printed exactly as the embedded watch prints the
// event; the three instances are deleted when the watch ends.
//
// The choices an operator relies on:
//  - The destination is a loopback address, which the service allows for a
//    client that came through its local socket (the client can reach
//    loopback itself); see interop_destination.h.
//  - The listener takes requests on one path only, "/watch/" and 64 hex
//    digits from the system's random source, made for this watch: anyone
//    else on the host can connect to the port, but what he posts elsewhere
//    is answered 404 and never printed.
//  - A watch that is killed cannot delete its instances. Its subscription
//    has a duration (--lease, 60 seconds by default) that the watch renews
//    every third of it, and asks to be removed when a delivery fails for
//    good; its destination is transient. So the service removes what a
//    dead watch left, with its filter, within the lease (or once an event
//    for it was given up), and the creator's cap of subscriptions is not
//    used up by dead watches.
//  - Once "zxwmi: watching QUERY" is on the standard error stream the
//    subscription runs in the service: every change from then on is seen.
#pragma once

#include <iosfwd>
#include <string>

#include "tools/zxwmi/watch_command.h"
#include "tools/zxwmi/zxwmi.h"

namespace zx::zxwmi {

// `name_space` is the one the query watches. Exit status as RunWatch's.
int RunServedWatch(Connection& connection, const std::wstring& name_space,
                   const WatchOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zx::zxwmi
