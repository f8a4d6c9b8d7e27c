// Enumerators fed by an asynchronous producer, and collecting sinks. The
// time-outs are real but short; only codes and counts are asserted.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "compat/wmi/object_sink.h"
#include "tests/wmi/wmi_test_util.h"

namespace zx::wmi::test {
namespace {

// Used where a wait is expected to run out, so each such wait costs the test about this long.
constexpr LONG kShortWait = 20;  // milliseconds

// Gives the tests a class with a single numeric key N, so that objects can be told apart by number
// and whole batches compared as short strings.
class WmiEnumeratorTest : public ::testing::Test {
 protected:
  WmiEnumeratorTest() : klass_(ClassObject(MakeClass(L"ZX_Item", {{L"N", CIM_UINT32, true}}))) {}

  ComPtr<IWbemClassObject> Item(int n) {
    auto item = Spawn(klass_.Get());
    Put(item.Get(), L"N", Variant(n));
    return item;
  }

  // Hands over new objects in one call. The vector of smart pointers keeps them alive during the
  // call, while the raw one has the layout Indicate expects. Both are gone on return, so a sink
  // that keeps objects must hold its own references.
  HRESULT Indicate(IWbemObjectSink* sink, std::initializer_list<int> numbers) {
    std::vector<ComPtr<IWbemClassObject>> items;
    std::vector<IWbemClassObject*> raw;
    for (int n : numbers) {
      items.push_back(Item(n));
      raw.push_back(items.back().Get());
    }
    return sink->Indicate(static_cast<LONG>(raw.size()), raw.data());
  }

  struct Batch {
    HRESULT hr;
    std::wstring numbers;  // "1,2"
  };

  // Reads up to eight objects and returns the code together with the numbers, since a time-out or
  // the end can arrive along with objects. Callers must not ask for more than eight, the size of
  // the array.
  static Batch Next(IEnumWbemClassObject* enumerator, LONG timeout, ULONG count) {
    std::array<IWbemClassObject*, 8> objects{};
    // Preset to a count that no call here can yield, so that an enumerator leaving it unwritten
    // does not pass for an empty batch.
    ULONG returned = 99;
    const HRESULT hr = enumerator->Next(timeout, count, objects.data(), &returned);
    std::wstring numbers;
    for (ULONG i = 0; i < returned && i < objects.size(); ++i) {
      // Next gives the caller one reference per object; adopting it releases that reference at the
      // end of the pass.
      auto object = com::AdoptRef(objects[i]);
      if (i > 0) numbers += L",";
      numbers += GetText(object.Get(), L"N").substr(3);  // drop "I4:"
    }
    return {hr, numbers};
  }

  ComPtr<IWbemClassObject> klass_;
};

// Next waits until it has the full count, the time runs out or the sequence ends. S_OK means the
// full count was delivered; WBEM_S_TIMEDOUT and WBEM_S_FALSE may still come with fewer objects,
// which the caller must take.
TEST_F(WmiEnumeratorTest, NextHonoursCountsTimeOutsAndTheEnd) {
  ComPtr<IWbemObjectSink> sink;
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(CreateAsyncEnumerator(0, &sink, &enumerator), S_OK);

  auto batch = Next(enumerator.Get(), kShortWait, 1);
  EXPECT_EQ(batch.hr, WBEM_S_TIMEDOUT);
  EXPECT_EQ(batch.numbers, L"");
  batch = Next(enumerator.Get(), WBEM_NO_WAIT, 1);
  EXPECT_EQ(batch.hr, WBEM_S_TIMEDOUT);

  ASSERT_EQ(Indicate(sink.Get(), {1, 2, 3}), S_OK);
  batch = Next(enumerator.Get(), kShortWait, 2);
  EXPECT_EQ(batch.hr, S_OK);
  EXPECT_EQ(batch.numbers, L"1,2");
  batch = Next(enumerator.Get(), kShortWait, 2);  // one there, the second never comes in time
  EXPECT_EQ(batch.hr, WBEM_S_TIMEDOUT);
  EXPECT_EQ(batch.numbers, L"3");

  ASSERT_EQ(Indicate(sink.Get(), {4}), S_OK);
  ASSERT_EQ(sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr), S_OK);
  // Five are asked for and one is left. The infinite wait returns at once because the producer has
  // already completed.
  batch = Next(enumerator.Get(), WBEM_INFINITE, 5);
  EXPECT_EQ(batch.hr, WBEM_S_FALSE);
  EXPECT_EQ(batch.numbers, L"4");
  batch = Next(enumerator.Get(), WBEM_INFINITE, 5);
  EXPECT_EQ(batch.hr, WBEM_S_FALSE);
  EXPECT_EQ(batch.numbers, L"");

  EXPECT_EQ(Next(enumerator.Get(), WBEM_INFINITE, 0).hr, WBEM_S_FALSE);
  // WBEM_INFINITE (-1) is the one negative time-out with a meaning; -2 is refused.
  EXPECT_EQ(Next(enumerator.Get(), -2, 1).hr, WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(Indicate(sink.Get(), {5}), WBEM_E_INVALID_OPERATION);  // after the end
}

// Objects delivered before a failure are not lost. The first read returns them with WBEM_S_FALSE,
// and the error appears from the next read on and stays.
TEST_F(WmiEnumeratorTest, AFailedCompletionComesAfterTheObjectsBeforeIt) {
  ComPtr<IWbemObjectSink> sink;
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(CreateAsyncEnumerator(0, &sink, &enumerator), S_OK);
  ASSERT_EQ(Indicate(sink.Get(), {1}), S_OK);
  ASSERT_EQ(sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_ACCESS_DENIED, nullptr, nullptr), S_OK);
  // A second completion is accepted but does not replace the first; the reads below still report
  // the denied access.
  ASSERT_EQ(sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr), S_OK);

  auto batch = Next(enumerator.Get(), WBEM_INFINITE, 3);
  EXPECT_EQ(batch.hr, WBEM_S_FALSE);
  EXPECT_EQ(batch.numbers, L"1");
  EXPECT_EQ(Next(enumerator.Get(), WBEM_INFINITE, 3).hr, WBEM_E_ACCESS_DENIED);
  EXPECT_EQ(Next(enumerator.Get(), kShortWait, 3).hr, WBEM_E_ACCESS_DENIED);
}

// The reader may block before the first object exists. With a count of 3 it gets 1,2,3 with S_OK,
// then 4 with WBEM_S_FALSE when the producer completes. The result is joined into one string so
// that the check does not depend on how the batches fall.
TEST_F(WmiEnumeratorTest, AProducerOnAnotherThreadWakesAnInfiniteWait) {
  ComPtr<IWbemObjectSink> sink;
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(CreateAsyncEnumerator(WBEM_FLAG_FORWARD_ONLY, &sink, &enumerator), S_OK);
  std::thread producer([&] {
    for (int n = 1; n <= 4; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Indicate(sink.Get(), {n});
    }
    sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
  });
  std::wstring all;
  for (;;) {
    const auto batch = Next(enumerator.Get(), WBEM_INFINITE, 3);
    // The comma goes in only between two non-empty parts, since the last batch may be empty.
    if (!all.empty() && !batch.numbers.empty()) all += L",";
    all += batch.numbers;
    if (batch.hr != S_OK) {
      EXPECT_EQ(batch.hr, WBEM_S_FALSE);
      break;
    }
  }
  // The thread uses the sink by reference, so it must be finished before the local variables go
  // away.
  producer.join();
  EXPECT_EQ(all, L"1,2,3,4");
}

// A clone takes over the current position and then moves on its own: made after one object was
// skipped, it starts at 2 even though the original has been read to the end.
TEST_F(WmiEnumeratorTest, ResetCloneAndSkip) {
  std::vector<ComPtr<IWbemClassObject>> items{Item(1), Item(2), Item(3)};
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(CreateEnumerator(items, 0, &enumerator), S_OK);
  EXPECT_EQ(enumerator->Skip(WBEM_INFINITE, 1), S_OK);
  ComPtr<IEnumWbemClassObject> clone;
  ASSERT_EQ(enumerator->Clone(&clone), S_OK);
  EXPECT_EQ(Next(enumerator.Get(), WBEM_INFINITE, 5).numbers, L"2,3");
  EXPECT_EQ(Next(clone.Get(), WBEM_INFINITE, 1).numbers, L"2");
  ASSERT_EQ(enumerator->Reset(), S_OK);
  EXPECT_EQ(Next(enumerator.Get(), WBEM_INFINITE, 5).numbers, L"1,2,3");
  // Nothing is left to skip after the full read, so the count cannot be met.
  EXPECT_EQ(enumerator->Skip(WBEM_INFINITE, 1), WBEM_S_FALSE);
  EXPECT_EQ(enumerator->NextAsync(1, nullptr), E_NOTIMPL);

  ComPtr<IEnumWbemClassObject> forward;
  // A forward-only enumerator cannot go back, which rules out both Reset and Clone. The refused
  // calls leave its position alone: the last read goes on with 2.
  ASSERT_EQ(CreateEnumerator(items, WBEM_FLAG_FORWARD_ONLY, &forward), S_OK);
  EXPECT_EQ(Next(forward.Get(), WBEM_INFINITE, 1).numbers, L"1");
  EXPECT_EQ(forward->Reset(), WBEM_E_INVALID_OPERATION);
  EXPECT_EQ(forward->Clone(&clone), WBEM_E_INVALID_OPERATION);
  EXPECT_EQ(Next(forward.Get(), WBEM_INFINITE, 5).numbers, L"2,3");
}

TEST_F(WmiEnumeratorTest, TheProducerLearnsWhenTheReaderIsGone) {
  ComPtr<IWbemObjectSink> sink;
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(CreateAsyncEnumerator(0, &sink, &enumerator), S_OK);
  ASSERT_EQ(Indicate(sink.Get(), {1}), S_OK);
  // The dot matters: this drops the smart pointer's reference and so destroys the enumerator. An
  // arrow would call the enumerator's own Reset, which rewinds.
  enumerator.Reset();
  // The sink outlives its reader, and this code is how the producer learns that it can stop.
  EXPECT_EQ(Indicate(sink.Get(), {2}), WBEM_E_CALL_CANCELLED);
  EXPECT_EQ(sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr),
            WBEM_E_CALL_CANCELLED);
}

// Releasing the sink without a final status counts as a failed end. Without that rule, a reader
// with an infinite wait would stay blocked after its producer vanished.
TEST_F(WmiEnumeratorTest, ASinkDroppedWithoutCompletionEndsTheSequenceAsFailed) {
  ComPtr<IWbemObjectSink> sink;
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(CreateAsyncEnumerator(0, &sink, &enumerator), S_OK);
  ASSERT_EQ(Indicate(sink.Get(), {1}), S_OK);
  sink.Reset();
  EXPECT_EQ(Next(enumerator.Get(), WBEM_INFINITE, 2).numbers, L"1");
  EXPECT_EQ(Next(enumerator.Get(), WBEM_INFINITE, 2).hr, WBEM_E_FAILED);
}

// The collecting sink can be waited on and then read. A true result from WaitForCompletion means
// only that the call has ended; whether it succeeded is in Status.
TEST_F(WmiEnumeratorTest, CollectingSinkKeepsEverythingInOrder) {
  auto sink = com::MakeObject<CollectingSink>();
  EXPECT_FALSE(sink->WaitForCompletion(std::chrono::milliseconds(kShortWait)));
  ASSERT_EQ(Indicate(sink.Get(), {1, 2}), S_OK);
  ASSERT_EQ(Indicate(sink.Get(), {3}), S_OK);
  IWbemClassObject* null_object = nullptr;
  // A null object is refused, and the refused call is not counted: IndicateCalls is 2 below.
  EXPECT_EQ(sink->Indicate(1, &null_object), WBEM_E_INVALID_PARAMETER);
  // Progress reports are accepted but do not complete the sink.
  ASSERT_EQ(sink->SetStatus(WBEM_STATUS_PROGRESS, S_OK, nullptr, nullptr), S_OK);
  EXPECT_FALSE(sink->IsComplete());
  com::Bstr text(L"details");
  ASSERT_EQ(sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_NOT_FOUND, text.Get(), nullptr), S_OK);
  EXPECT_TRUE(sink->WaitForCompletion(std::chrono::milliseconds(kShortWait)));
  EXPECT_EQ(sink->Status(), WBEM_E_NOT_FOUND);
  EXPECT_EQ(sink->StatusText(), L"details");
  EXPECT_EQ(sink->IndicateCalls(), 2u);
  std::wstring numbers;
  for (const auto& object : sink->Objects()) numbers += GetText(object.Get(), L"N").substr(3);
  EXPECT_EQ(numbers, L"123");
  EXPECT_EQ(Indicate(sink.Get(), {4}), WBEM_E_INVALID_OPERATION);
}

}  // namespace
}  // namespace zx::wmi::test

namespace zx::wmi::test {
namespace {

// Covers two small objects: the sink a provider reports its initialization to, and the result of a
// call that has already finished.
TEST(WmiCallPlumbingTest, InitSinkAndFinishedCallResults) {
  auto init = com::MakeObject<ProviderInitSink>();
  // No status yet is kept apart from every real code, success included.
  EXPECT_FALSE(init->Status().has_value());
  ASSERT_EQ(init->SetStatus(WBEM_S_INITIALIZED, 0), S_OK);
  // Later reports are accepted without effect; the first one stands.
  ASSERT_EQ(init->SetStatus(WBEM_E_FAILED, 0), S_OK);
  EXPECT_EQ(init->Status(), WBEM_S_INITIALIZED);

  auto object = ClassObject(MakeClass(L"ZX_Result", {}));
  ComPtr<IWbemCallResult> result;
  ASSERT_EQ(CreateCallResult(WBEM_S_NO_ERROR, object.Get(), nullptr, nullptr, &result), S_OK);
  ComPtr<IWbemClassObject> got;
  ASSERT_EQ(result->GetResultObject(WBEM_INFINITE, &got), S_OK);
  // The result hands out the very object it was made with and not a copy.
  EXPECT_EQ(got.Get(), object.Get());
  BSTR text = nullptr;
  EXPECT_EQ(result->GetResultString(0, &text), WBEM_E_NOT_AVAILABLE);

  ASSERT_EQ(CreateCallResult(WBEM_E_NOT_FOUND, nullptr, nullptr, nullptr, &result), S_OK);
  LONG status = 0;
  // The return value says whether the status could be read; the outcome of the finished call is in
  // the variable.
  ASSERT_EQ(result->GetCallStatus(0, &status), S_OK);
  EXPECT_EQ(status, WBEM_E_NOT_FOUND);
  // Asking a failed call for its object returns that call's own error and leaves the pointer
  // empty.
  EXPECT_EQ(result->GetResultObject(0, &got), WBEM_E_NOT_FOUND);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace zx::wmi::test
