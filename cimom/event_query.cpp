#include "cimom/event_query.h"

#include <cmath>

#include "cimom/object_query.h"
#include "cimom/system_classes.h"
#include "compat/com/hresult.h"
#include "compat/win32/text.h"
#include "compat/wmi/names.h"

namespace zx::cimom {

namespace {

constexpr std::wstring_view kTargetInstance = L"TargetInstance";
constexpr std::wstring_view kPreviousInstance = L"PreviousInstance";

HRESULT Refuse(HRESULT code, std::wstring reason, std::wstring* error) {
  if (error != nullptr) *error = std::move(reason);
  return code;
}

bool IsTargetIsa(const wmi::Condition& c) {
  return c.kind == wmi::Condition::Kind::Compare && c.op == wmi::WqlOp::IsA &&
         wmi::NamesEqual(c.property, kTargetInstance) &&
         std::holds_alternative<std::wstring>(c.literal);
}

// The class of the `TargetInstance ISA` that every match satisfies.
const std::wstring* WatchedClass(const wmi::WqlQuery& query) {
  if (!query.has_where) return nullptr;
  if (IsTargetIsa(query.where)) return &std::get<std::wstring>(query.where.literal);
  if (query.where.kind != wmi::Condition::Kind::And) return nullptr;
  for (const wmi::Condition& operand : query.where.operands) {
    if (IsTargetIsa(operand)) return &std::get<std::wstring>(operand.literal);
  }
  return nullptr;
}

}  // namespace

HRESULT ParseEventQuery(std::wstring_view text, const NamespaceSchema& schema, EventQuery* out,
                        std::wstring* error) {
  EventQuery query;
  std::wstring why;
  if (const HRESULT hr = wmi::ParseWql(text, &query.wql, &why); FAILED(hr)) {
    return Refuse(hr, why, error);
  }
  const wmi::WqlQuery& wql = query.wql;
  query.event_class = schema.FindClassShared(wql.class_name);
  if (!query.event_class) {
    return Refuse(WBEM_E_INVALID_CLASS, L"no class " + wql.class_name + L" in " + schema.name(),
                  error);
  }
  const std::wstring& event_name = query.event_class->name();
  if (!schema.IsA(event_name, kEventClass)) {
    return Refuse(WBEM_E_NOT_EVENT_CLASS, event_name + L" is not an event class", error);
  }
  const struct {
    std::wstring_view name;
    InstanceEventKind kind;
  } kKinds[] = {
      {kInstanceCreationEventClass, InstanceEventKind::kCreation},
      {kInstanceDeletionEventClass, InstanceEventKind::kDeletion},
      {kInstanceModificationEventClass, InstanceEventKind::kModification},
      {kInstanceOperationEventClass, InstanceEventKind::kOperation},
  };
  bool known = false;
  for (const auto& entry : kKinds) {
    if (wmi::NamesEqual(entry.name, event_name)) {
      query.kind = entry.kind;
      known = true;
    }
  }
  if (!known) {
    return Refuse(WBEM_E_NOT_SUPPORTED,
                  L"only instance creation, deletion, modification and operation events are "
                  L"served, not " +
                      event_name,
                  error);
  }
  const std::wstring* watched = WatchedClass(wql);
  if (watched == nullptr) {
    return Refuse(WBEM_E_INVALID_QUERY,
                  L"the condition must include TargetInstance ISA 'Class' for every match", error);
  }
  query.target_class = schema.FindClassShared(*watched);
  if (!query.target_class) {
    return Refuse(WBEM_E_INVALID_CLASS, L"no class " + *watched + L" in " + schema.name(), error);
  }
  if (!wql.within) {
    return Refuse(
        WBEMESS_E_REGISTRATION_TOO_PRECISE,
        query.target_class->name() + L" has no event provider: give a polling interval with WITHIN",
        error);
  }
  const double milliseconds = std::ceil(*wql.within * 1000.0);
  if (milliseconds < static_cast<double>(kMinimumPollInterval.count()) ||
      milliseconds > static_cast<double>(kMaximumPollInterval.count())) {
    return Refuse(WBEM_E_INVALID_QUERY,
                  L"WITHIN must be between " +
                      std::to_wstring(kMinimumPollInterval.count() / 1000) + L" and " +
                      std::to_wstring(kMaximumPollInterval.count() / 1000) + L" seconds",
                  error);
  }
  query.interval = std::chrono::milliseconds(static_cast<long long>(milliseconds));

  // Every name used must exist: event properties, and through the embedded
  // objects the watched class's properties.
  const bool has_previous = query.kind == InstanceEventKind::kModification;
  auto check = [&](const std::wstring& name) -> HRESULT {
    const std::size_t dot = name.find(L'.');
    if (dot == std::wstring::npos) {
      if (IsQueryableProperty(*query.event_class, name)) return WBEM_S_NO_ERROR;
      // PreviousInstance is known to every instance event (NULL unless
      // the event is a modification).
      if (wmi::NamesEqual(name, kPreviousInstance) && query.kind == InstanceEventKind::kOperation) {
        return WBEM_S_NO_ERROR;
      }
      return Refuse(WBEM_E_INVALID_QUERY, event_name + L" has no property " + name, error);
    }
    const std::wstring outer = name.substr(0, dot);
    const std::wstring inner = name.substr(dot + 1);
    const bool target = wmi::NamesEqual(outer, kTargetInstance);
    const bool previous = wmi::NamesEqual(outer, kPreviousInstance) &&
                          (has_previous || query.kind == InstanceEventKind::kOperation);
    if (!target && !previous) {
      return Refuse(WBEM_E_INVALID_QUERY, event_name + L" has no embedded object " + outer, error);
    }
    if (inner.find(L'.') != std::wstring::npos ||
        !IsQueryableProperty(*query.target_class, inner)) {
      return Refuse(WBEM_E_INVALID_QUERY, query.target_class->name() + L" has no property " + inner,
                    error);
    }
    return WBEM_S_NO_ERROR;
  };
  for (const std::wstring& name : wql.WhereProperties()) {
    if (const HRESULT hr = check(name); FAILED(hr)) return hr;
  }
  if (!wql.select_all) {
    for (const std::wstring& name : wql.properties) {
      if (name.find(L'.') != std::wstring::npos) {
        return Refuse(WBEM_E_INVALID_QUERY, L"select whole properties of the event, not " + name,
                      error);
      }
      if (const HRESULT hr = check(name); FAILED(hr)) return hr;
    }
  }
  if (error != nullptr) error->clear();
  *out = std::move(query);
  return WBEM_S_NO_ERROR;
}

}  // namespace zx::cimom
