// The CIM-XML operation dispatcher: one request body (DMTF DSP0200 simple
// request) in, one response body out, routed onto a Backend.
//
// Intrinsic methods: GetClass, EnumerateClasses, EnumerateClassNames,
// GetInstance, EnumerateInstances, EnumerateInstanceNames, CreateInstance,
// ModifyInstance, DeleteInstance, GetProperty, SetProperty, ExecQuery
// (WQL), Associators, AssociatorNames, References, ReferenceNames; the
// schema-changing methods (CreateClass, ModifyClass, DeleteClass, the
// qualifier-declaration methods) answer CIM_ERR_NOT_SUPPORTED, as the
// schema comes from the MOF files. Extrinsic methods (METHODCALL) take
// their in-parameters typed by the method's own definition.
//
// Protocol faults are HTTP errors with the CIMError header DSP0200 names
// (400 request-not-well-formed, request-not-valid, header-mismatch,
// unsupported-operation for a CIMOperation other than MethodCall; 501
// unsupported-protocol-version, multiple-requests-unsupported,
// unsupported-cim-version, unsupported-dtd-version); everything else is a
// CIM status inside a 200 answer. A CIMObject header, when sent, must name
// the namespace the body addresses (compared as a namespace: either slash,
// any case; percent escapes decoded where they are well formed, as clients
// escape only some characters).
//
// ModifyInstance and SetProperty fetch the instance, apply only the values
// that differ from it and refuse a real change of a key or of a property
// without the Write qualifier; an unchanged read-only value is no change
// (clients send the whole instance back).
//
// EnumerateInstances and EnumerateInstanceNames reuse a serialized answer
// while the backend hands out the very same instance objects as for the
// answer it was built from (the module's providers do on an unchanged
// generation): the cache holds a reference to each of those objects, so an
// identity can never be reused by another object while its entry lives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/wmi/interfaces.h"
#include "server/backend.h"
#include "server/xml_reader.h"

namespace zx::cimxml {

// The rest of an answer, made piece by piece while it is sent: a
// connection then holds one piece at a time instead of the whole answer.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Appends the next pieces of the body to *out, about `budget` bytes or
  // more; false once everything has been given (nothing is appended then).
  virtual bool Next(std::string* out, std::size_t budget) = 0;
};

struct CimRequest {
  std::string_view body;
  // Header values as received ("" when absent).
  std::string cim_operation;
  std::string cim_method;
  std::string cim_object;  // percent-encoded namespace, or namespace:object path
  std::string cim_protocol_version;
  std::string host;  // Host header: the host:port paths in answers name
  // The client did not authenticate: only reading operations are served.
  bool read_only = false;
  // The answer may be sent while it is made (the HTTP side can frame it in
  // chunks): an enumeration whose answer is not kept for reuse then comes
  // as a stream.
  bool may_stream = false;
};

struct CimResponse {
  int http_status = 200;
  std::string cim_error;  // the CIMError header of a 400/501 answer
  // The body is the concatenation of these parts (a cached part is shared,
  // not copied).
  std::vector<std::shared_ptr<const std::string>> body;
  // Set: the body is body.front(), then what the stream gives, then the
  // rest of `body` (BodySize and BodyText count `body`'s texts only).
  std::shared_ptr<BodyStream> stream;

  // For the access log.
  std::string method;
  std::string name_space;
  std::uint32_t cim_status = 0;
  bool from_cache = false;

  std::size_t BodySize() const;
  std::string BodyText() const;
};

struct DispatcherOptions {
  XmlLimits xml_limits{32, 100000, 32, 2u << 20};
  std::size_t cache_entries = 32;
  std::size_t cache_bytes = 128u << 20;
  std::string default_host = "localhost";  // when a request has no Host header
};

class Dispatcher {
 public:
  explicit Dispatcher(Backend& backend, DispatcherOptions options = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Handles one request; never throws.
  CimResponse Handle(const CimRequest& request);

  struct CacheStats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::size_t entries = 0;
    std::size_t bytes = 0;
  };
  CacheStats cache_stats() const;

  // Used by the operations (public for the implementation file's helpers).
  struct CacheEntry {
    std::string key;
    std::vector<com::ComPtr<IWbemClassObject>> objects;
    std::shared_ptr<const std::string> fragment;
  };
  // An answer one request is making while others that would reuse it wait.
  struct PendingAnswer {
    std::string key;
    std::vector<com::ComPtr<IWbemClassObject>> objects;
    bool finished = false;
    std::shared_ptr<const std::string> fragment;  // once finished; null when none was made
  };
  // The kept answer for `key` made from these very objects, else null. With
  // `making`, while answers are kept, a miss makes one answer for all who
  // ask at once: when another request is making the same answer the call
  // waits for it and returns it; otherwise *making is set, and the caller
  // makes the answer and hands it to FinishAnswer.
  std::shared_ptr<const std::string> CacheLookup(
      const std::string& key, const std::vector<com::ComPtr<IWbemClassObject>>& objects,
      std::shared_ptr<PendingAnswer>* making = nullptr);
  void CacheStore(std::string key, std::vector<com::ComPtr<IWbemClassObject>> objects,
                  std::shared_ptr<const std::string> fragment);
  // Keeps the answer CacheLookup asked for (null: it could not be made, and
  // those waiting look again) and wakes the requests waiting for it.
  void FinishAnswer(const std::shared_ptr<PendingAnswer>& making,
                    std::shared_ptr<const std::string> fragment) noexcept;

  // The size of the last answer made for `key` with some room to spare (0
  // when none was made), to reserve the next one's memory at once; kept
  // whether or not answers are reused.
  std::size_t SizeHint(const std::string& key) const;
  void NoteSize(const std::string& key, std::size_t size);

  Backend& backend() { return backend_; }
  const DispatcherOptions& options() const { return options_; }

 private:
  Backend& backend_;
  DispatcherOptions options_;

  mutable std::mutex cache_mutex_;
  std::list<CacheEntry> cache_;  // most recently used first
  std::vector<std::shared_ptr<PendingAnswer>> pending_;
  std::condition_variable answer_finished_;
  std::size_t cache_bytes_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  static constexpr std::size_t kSizeHints = 256;
  std::unordered_map<std::string, std::size_t> sizes_;
};

}  // namespace zx::cimxml
