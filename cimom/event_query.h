// Event queries: WQL over the intrinsic instance events, checked against a
// namespace before a subscription starts.
//
//   SELECT * FROM __InstanceCreationEvent WITHIN 5
//     WHERE TargetInstance ISA 'QRT_CommonLogEntry' AND TargetInstance.Severity >= 4
//
// The event class is __InstanceCreationEvent, __InstanceDeletionEvent,
// __InstanceModificationEvent or __InstanceOperationEvent (all three). The
// condition names the watched class with a `TargetInstance ISA 'Class'`
// that must hold for every match: the whole condition or one operand of its
// top-level AND. No class has an event provider here, so every event comes
// from polling the class's instances and WITHIN is required.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cimom/repository.h"
#include "compat/com/types.h"
#include "compat/wmi/wql.h"

namespace zx::cimom {

enum class InstanceEventKind { kCreation, kDeletion, kModification, kOperation };

struct EventQuery {
  wmi::WqlQuery wql;
  InstanceEventKind kind = InstanceEventKind::kOperation;
  std::shared_ptr<const wmi::ClassDefinition> event_class;
  std::shared_ptr<const wmi::ClassDefinition> target_class;  // the watched class
  std::chrono::milliseconds interval{0};                     // from WITHIN
};

// The shortest and longest polling intervals a query may ask for.
inline constexpr std::chrono::milliseconds kMinimumPollInterval{1000};
inline constexpr std::chrono::milliseconds kMaximumPollInterval{24 * 3600 * 1000};

// Checks `text` against `schema`. Failures, each with a one-line reason in
// *error: WBEM_E_INVALID_QUERY (syntax, a property the classes lack, no
// TargetInstance ISA, an interval out of range), WBEM_E_INVALID_CLASS (an
// unknown event or watched class), WBEM_E_NOT_EVENT_CLASS (FROM a class that
// is no event), WBEM_E_NOT_SUPPORTED (an event class other than the four),
// WBEMESS_E_REGISTRATION_TOO_PRECISE (no WITHIN).
HRESULT ParseEventQuery(std::wstring_view text, const NamespaceSchema& schema, EventQuery* out,
                        std::wstring* error = nullptr);

}  // namespace zx::cimom
