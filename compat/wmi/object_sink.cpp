/*
 * Carries result objects from a producer to its readers, or keeps them for a caller to inspect. On
 * the main path a sink appends batches to a shared queue and ends it with a status, while
 * enumerators wait on that queue and read at their own positions, under its one mutex. Each side
 * learns from the queue when the other has gone. A second sink stores what it receives and lets
 * threads wait for completion. In both sinks the first final status stays.
 */
#include "compat/wmi/object_sink.h"

#include <memory>
#include <new>
#include <utility>

#include "compat/com/bstr.h"

namespace zx::wmi {

namespace {

// Turns exceptions into HRESULTs, because none may cross a COM method. ComPtr locals in the body
// release their references during unwinding.
template <class F>
HRESULT Guard(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
}

// What a producer delivered so far, shared by the sink and the enumerators.
struct ResultQueue {
  // Guards the fields below and also the position_ of each enumerator. One notify on changed
  // covers new objects and the end alike, so waiters must recheck both.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<com::ComPtr<IWbemClassObject>> objects;
  bool complete = false;
  HRESULT status = WBEM_S_NO_ERROR;
  int readers = 0;
  bool abandoned = false;  // every enumerator went away
};

class QueueSink final : public com::ObjectRoot<IWbemObjectSink> {
 public:
  explicit QueueSink(std::shared_ptr<ResultQueue> queue) : queue_(std::move(queue)) {}

  ~QueueSink() override {
    // A producer that drops its sink without completing ends the sequence;
    // readers would otherwise wait for ever.
    std::lock_guard lock(queue_->mutex);
    if (!queue_->complete) {
      queue_->complete = true;
      queue_->status = WBEM_E_FAILED;
      queue_->changed.notify_all();
    }
  }

  HRESULT STDMETHODCALLTYPE Indicate(LONG object_count, IWbemClassObject** objects) override {
    if (object_count < 0 || (object_count > 0 && objects == nullptr)) {
      return WBEM_E_INVALID_PARAMETER;
    }
    return Guard([&]() -> HRESULT {
      // The batch is built and checked before the lock is taken, so a null entry in the middle
      // refuses the whole call with nothing queued.
      std::vector<com::ComPtr<IWbemClassObject>> batch;
      batch.reserve(static_cast<std::size_t>(object_count));
      for (LONG i = 0; i < object_count; ++i) {
        if (objects[i] == nullptr) return WBEM_E_INVALID_PARAMETER;
        batch.emplace_back(objects[i]);
      }
      std::lock_guard lock(queue_->mutex);
      // A producer whose readers are gone is told to stop, even after completion; one that sends
      // after its own final status gets WBEM_E_INVALID_OPERATION.
      if (queue_->abandoned) return WBEM_E_CALL_CANCELLED;
      if (queue_->complete) return WBEM_E_INVALID_OPERATION;
      for (auto& object : batch) queue_->objects.push_back(std::move(object));
      queue_->changed.notify_all();
      return WBEM_S_NO_ERROR;
    });
  }

  HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT result, BSTR /*param*/,
                                      IWbemClassObject* /*object_param*/) override {
    if (flags != WBEM_STATUS_COMPLETE) return WBEM_S_NO_ERROR;
    std::lock_guard lock(queue_->mutex);
    // The first completion wins and a repeat changes nothing. Readers see a failed result only
    // once the queued objects are used up.
    if (!queue_->complete) {
      queue_->complete = true;
      queue_->status = result;
      queue_->changed.notify_all();
    }
    return queue_->abandoned ? WBEM_E_CALL_CANCELLED : WBEM_S_NO_ERROR;
  }

 private:
  std::shared_ptr<ResultQueue> queue_;
};

// One reader's position in the shared queue. A rewindable reader leaves the objects in place for
// Reset and Clone; a forward-only one empties each slot it passes, so both calls are refused for
// it.
class QueueEnumerator final : public com::ObjectRoot<IEnumWbemClassObject> {
 public:
  QueueEnumerator(std::shared_ptr<ResultQueue> queue, bool forward_only, std::size_t position)
      : queue_(std::move(queue)), forward_only_(forward_only), position_(position) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->readers;
  }

  ~QueueEnumerator() override {
    std::lock_guard lock(queue_->mutex);
    // A further enumerator on this queue comes only from cloning a live one, so after the last is
    // gone nothing can read the objects. They are released and a later Indicate with valid
    // arguments returns WBEM_E_CALL_CANCELLED.
    if (--queue_->readers == 0) {
      queue_->abandoned = true;
      queue_->objects.clear();
    }
  }

  HRESULT STDMETHODCALLTYPE Reset() override {
    if (forward_only_) return WBEM_E_INVALID_OPERATION;
    std::lock_guard lock(queue_->mutex);
    position_ = 0;
    return WBEM_S_NO_ERROR;
  }

  // *returned tells how many leading entries of objects were filled, also with WBEM_S_TIMEDOUT or
  // WBEM_S_FALSE; the entries after them are not written.
  HRESULT STDMETHODCALLTYPE Next(LONG timeout, ULONG count, IWbemClassObject** objects,
                                 ULONG* returned) override {
    if (objects == nullptr || returned == nullptr) return WBEM_E_INVALID_PARAMETER;
    *returned = 0;
    return Read(timeout, count, objects, returned);
  }

  HRESULT STDMETHODCALLTYPE NextAsync(ULONG /*count*/, IWbemObjectSink* /*sink*/) override {
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** copy) override {
    if (copy == nullptr) return WBEM_E_INVALID_PARAMETER;
    *copy = nullptr;
    if (forward_only_) return WBEM_E_INVALID_OPERATION;
    return Guard([&]() -> HRESULT {
      std::size_t position = 0;
      {
        // The lock covers only the copy of position_. The clone's constructor takes the same
        // mutex, which is not recursive, so holding it across MakeObject would deadlock.
        std::lock_guard lock(queue_->mutex);
        position = position_;
      }
      auto clone = com::MakeObject<QueueEnumerator>(queue_, false, position);
      if (!clone) return WBEM_E_OUT_OF_MEMORY;
      *copy = clone.Detach();
      return WBEM_S_NO_ERROR;
    });
  }

  HRESULT STDMETHODCALLTYPE Skip(LONG timeout, ULONG count) override {
    ULONG skipped = 0;
    return Read(timeout, count, nullptr, &skipped);
  }

 private:
  // Hands out (or, with a null `objects`, skips) up to `count` objects.
  HRESULT Read(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* done) {
    // WBEM_INFINITE is the one negative value allowed; a zero timeout takes what is queued and
    // does not wait for more.
    if (timeout < 0 && timeout != WBEM_INFINITE) return WBEM_E_INVALID_PARAMETER;
    if (count == 0) return WBEM_S_FALSE;
    // Fixed once, so that waking for a new batch does not restart the timeout: with 1000 ms and an
    // object every 300 ms, an unfilled call still ends after about 1000 ms.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    std::unique_lock lock(queue_->mutex);
    const auto drain = [&] {
      while (*done < count && position_ < queue_->objects.size()) {
        // Emptied slots stay in the vector, so positions keep their meaning while the sink
        // appends.
        com::ComPtr<IWbemClassObject>& slot = queue_->objects[position_++];
        if (objects != nullptr) {
          // A forward-only reader is the only one: it takes the queue's
          // reference instead of adding one.
          objects[*done] = forward_only_ ? slot.Detach() : com::ComPtr(slot).Detach();
        } else if (forward_only_) {
          slot.Reset();
        }
        ++*done;
      }
    };
    for (;;) {
      drain();
      if (*done == count) return WBEM_S_NO_ERROR;
      // A failure is held back while there are objects to return. With 3 queued, a failed status
      // and count 5, this call gives the 3 with WBEM_S_FALSE; the next finds nothing and returns
      // the failure.
      if (queue_->complete) {
        if (FAILED(queue_->status) && *done == 0) return queue_->status;
        return WBEM_S_FALSE;
      }
      if (timeout == WBEM_INFINITE) {
        queue_->changed.wait(lock);
      } else if (queue_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        // Take what arrived at the last moment before reporting the time-out.
        drain();
        if (*done == count) return WBEM_S_NO_ERROR;
        // If completion arrived together with the time-out, the loop runs once more and reports
        // the end instead of WBEM_S_TIMEDOUT.
        if (!queue_->complete) return WBEM_S_TIMEDOUT;
      }
    }
  }

  std::shared_ptr<ResultQueue> queue_;
  const bool forward_only_;
  std::size_t position_;
};

}  // namespace

// Both ends share ownership of the queue, so either may be released first. The caller gets one
// reference to each; on failure both outputs stay null.
HRESULT CreateAsyncEnumerator(LONG flags, IWbemObjectSink** sink,
                              IEnumWbemClassObject** enumerator) {
  if (sink == nullptr || enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
  *sink = nullptr;
  *enumerator = nullptr;
  return Guard([&]() -> HRESULT {
    auto queue = std::make_shared<ResultQueue>();
    auto reader = com::MakeObject<QueueEnumerator>(queue, (flags & WBEM_FLAG_FORWARD_ONLY) != 0,
                                                   std::size_t{0});
    auto writer = com::MakeObject<QueueSink>(queue);
    if (!reader || !writer) return WBEM_E_OUT_OF_MEMORY;
    *sink = writer.Detach();
    *enumerator = reader.Detach();
    return WBEM_S_NO_ERROR;
  });
}

HRESULT CreateEnumerator(const std::vector<com::ComPtr<IWbemClassObject>>& objects, LONG flags,
                         IEnumWbemClassObject** enumerator) {
  if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
  *enumerator = nullptr;
  return Guard([&]() -> HRESULT {
    auto queue = std::make_shared<ResultQueue>();
    for (const auto& object : objects) {
      if (!object) return WBEM_E_INVALID_PARAMETER;
      queue->objects.push_back(object);
    }
    // Completed before a reader exists, so Read does not wait on this queue. With an empty list
    // the first Next returns WBEM_S_FALSE at once.
    queue->complete = true;
    auto reader = com::MakeObject<QueueEnumerator>(queue, (flags & WBEM_FLAG_FORWARD_ONLY) != 0,
                                                   std::size_t{0});
    if (!reader) return WBEM_E_OUT_OF_MEMORY;
    *enumerator = reader.Detach();
    return WBEM_S_NO_ERROR;
  });
}

// ---------------------------------------------------------------------------
// CollectingSink

HRESULT CollectingSink::Indicate(LONG object_count, IWbemClassObject** objects) {
  if (object_count < 0 || (object_count > 0 && objects == nullptr)) {
    return WBEM_E_INVALID_PARAMETER;
  }
  return Guard([&]() -> HRESULT {
    std::vector<com::ComPtr<IWbemClassObject>> batch;
    batch.reserve(static_cast<std::size_t>(object_count));
    for (LONG i = 0; i < object_count; ++i) {
      if (objects[i] == nullptr) return WBEM_E_INVALID_PARAMETER;
      batch.emplace_back(objects[i]);
    }
    std::lock_guard lock(mutex_);
    // Once a final status is stored, further objects are refused, so a thread woken by completion
    // finds a list that Indicate no longer extends.
    if (status_) return WBEM_E_INVALID_OPERATION;
    for (auto& object : batch) objects_.push_back(std::move(object));
    if (object_count > 0) ++indicate_calls_;
    return WBEM_S_NO_ERROR;
  });
}

HRESULT CollectingSink::SetStatus(LONG flags, HRESULT result, BSTR param,
                                  IWbemClassObject* object_param) {
  if (flags != WBEM_STATUS_COMPLETE) return WBEM_S_NO_ERROR;
  return Guard([&]() -> HRESULT {
    // Copying by BSTR length keeps embedded NULs. It happens before status_ is set, so an
    // allocation failure here leaves the sink incomplete rather than half filled.
    std::wstring text =
        param == nullptr ? std::wstring() : std::wstring(param, SysStringLen(param));
    std::lock_guard lock(mutex_);
    if (status_) return WBEM_S_NO_ERROR;
    status_ = result;
    status_text_ = std::move(text);
    status_object_ = com::ComPtr<IWbemClassObject>(object_param);
    completed_.notify_all();
    return WBEM_S_NO_ERROR;
  });
}

bool CollectingSink::WaitForCompletion(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping too, so an earlier completion returns at once. False
  // means the timeout passed without one.
  return completed_.wait_for(lock, timeout, [this] { return status_.has_value(); });
}

void CollectingSink::WaitForCompletion() const {
  std::unique_lock lock(mutex_);
  completed_.wait(lock, [this] { return status_.has_value(); });
}

bool CollectingSink::IsComplete() const {
  std::lock_guard lock(mutex_);
  return status_.has_value();
}

std::optional<HRESULT> CollectingSink::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::wstring CollectingSink::StatusText() const {
  std::lock_guard lock(mutex_);
  return status_text_;
}

com::ComPtr<IWbemClassObject> CollectingSink::StatusObject() const {
  std::lock_guard lock(mutex_);
  return status_object_;
}

std::vector<com::ComPtr<IWbemClassObject>> CollectingSink::Objects() const {
  std::lock_guard lock(mutex_);
  return objects_;
}

std::size_t CollectingSink::IndicateCalls() const {
  std::lock_guard lock(mutex_);
  return indicate_calls_;
}

// ---------------------------------------------------------------------------
// ProviderInitSink and call results

HRESULT ProviderInitSink::SetStatus(LONG status, LONG /*flags*/) {
  std::lock_guard lock(mutex_);
  // Keeps the first status; later reports get success but do not replace it.
  if (!status_) status_ = status;
  return WBEM_S_NO_ERROR;
}

std::optional<LONG> ProviderInitSink::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

namespace {

// The outcome is known at creation, so timeouts are ignored. The fields do not change after
// construction, and the getters read them without a lock.
class FinishedCallResult final : public com::ObjectRoot<IWbemCallResult> {
 public:
  FinishedCallResult(HRESULT status, IWbemClassObject* object, const wchar_t* text,
                     IWbemServices* services)
      : status_(status), object_(object), services_(services) {
    if (text != nullptr) text_ = com::Bstr(text);
  }

  HRESULT STDMETHODCALLTYPE GetResultObject(LONG /*timeout*/,
                                            IWbemClassObject** result_object) override {
    if (result_object == nullptr) return WBEM_E_INVALID_PARAMETER;
    *result_object = nullptr;
    // A failed call returns its own status even if an object was given; WBEM_E_NOT_AVAILABLE means
    // it succeeded without this kind of result. The string and services getters follow the same
    // order.
    if (FAILED(status_)) return status_;
    if (!object_) return WBEM_E_NOT_AVAILABLE;
    return object_.CopyTo(result_object);
  }

  HRESULT STDMETHODCALLTYPE GetResultString(LONG /*timeout*/, BSTR* result_string) override {
    if (result_string == nullptr) return WBEM_E_INVALID_PARAMETER;
    *result_string = nullptr;
    if (FAILED(status_)) return status_;
    if (!text_) return WBEM_E_NOT_AVAILABLE;
    *result_string = text_.Copy();
    return *result_string == nullptr ? WBEM_E_OUT_OF_MEMORY : WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE GetResultServices(LONG /*timeout*/, IWbemServices** services) override {
    if (services == nullptr) return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    if (FAILED(status_)) return status_;
    if (!services_) return WBEM_E_NOT_AVAILABLE;
    return services_.CopyTo(services);
  }

  // Unlike the result getters, this succeeds for a failed call too and puts the failure into
  // *status.
  HRESULT STDMETHODCALLTYPE GetCallStatus(LONG /*timeout*/, LONG* status) override {
    if (status == nullptr) return WBEM_E_INVALID_PARAMETER;
    *status = status_;
    return WBEM_S_NO_ERROR;
  }

 private:
  const HRESULT status_;
  const com::ComPtr<IWbemClassObject> object_;
  com::Bstr text_;
  const com::ComPtr<IWbemServices> services_;
};

}  // namespace

HRESULT CreateCallResult(HRESULT status, IWbemClassObject* object, const wchar_t* text,
                         IWbemServices* services, IWbemCallResult** out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  return Guard([&]() -> HRESULT {
    auto result = com::MakeObject<FinishedCallResult>(status, object, text, services);
    if (!result) return WBEM_E_OUT_OF_MEMORY;
    *out = result.Detach();
    return WBEM_S_NO_ERROR;
  });
}

}  // namespace zx::wmi
