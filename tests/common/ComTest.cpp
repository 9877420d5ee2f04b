/*
 * Exercises the COM helpers: reading and writing the text form of a GUID, ComPtr reference
 * counting against an object that flags its own deletion, and turning failed HRESULTs into
 * _com_error with the thread's error description.
 */
#include <gtest/gtest.h>

#include "common/platform/Com.h"

using namespace PalderSoftware;

namespace {

// Counts its references and says when it is gone.
class Counted final : public IUnknown {
 public:
  // m_gone is a reference, so the test can still read the flag after delete this.
  explicit Counted(bool& gone) : m_gone(gone) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown) {
      *object = this;
      // A successful query hands out a new reference, which the receiving ComPtr later releases.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    ULONG left = --m_refs;
    if (left == 0) {
      m_gone = true;
      delete this;
    }
    return left;
  }

 private:
  // Starts at 1 for the creator, the reference that ComPtr::Adopt takes over.
  ULONG m_refs = 1;
  bool& m_gone;
};

TEST(Com, GuidsReadAndWriteTheirTextForm) {
  auto engine = GuidFromString("{91C4C540-9FDD-11D2-AFAA-00105A305A2B}");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->Data1, 0x91C4C540u);
  EXPECT_EQ(engine->Data4[7], 0x2B);
  EXPECT_EQ(GuidToString(*engine), "{91C4C540-9FDD-11D2-AFAA-00105A305A2B}");
  // Braces and letter case don't matter when reading.
  EXPECT_EQ(GuidFromString("e622cde9-bee0-48b7-ac88-4559aeb71908").value(),
            GuidFromString("{E622CDE9-BEE0-48B7-AC88-4559AEB71908}").value());
  // Empty, one hex digit short, a wrong separator, and a non-hex digit: each must be refused.
  for (const char* bad : {"", "{91C4C540-9FDD-11D2-AFAA-00105A305A2}", "91C4C540x9FDD-11D2-AFAA-00105A305A2B",
                          "{G1C4C540-9FDD-11D2-AFAA-00105A305A2B}"})
    EXPECT_FALSE(GuidFromString(bad)) << bad;
}

TEST(Com, ComPtrBalancesReferences) {
  bool gone = false;
  {
    // Count trace: adopted 1, copy 2, queried 3, moved takes copy's reference; the three releases
    // at scope end bring it to 0.
    ComPtr<IUnknown> first = ComPtr<IUnknown>::Adopt(new Counted(gone));
    ComPtr<IUnknown> copy = first;
    ComPtr<IUnknown> queried;
    EXPECT_EQ(first->QueryInterface(IID_IUnknown, queried.PutVoid()), S_OK);
    ComPtr<IUnknown> none;
    // A failed query must leave the pointer empty, which Counted does by writing nullptr.
    EXPECT_EQ(first->QueryInterface(IID_IClassFactory, none.PutVoid()), E_NOINTERFACE);
    EXPECT_FALSE(none);
    ComPtr<IUnknown> moved = std::move(copy);
    EXPECT_FALSE(copy);
  }
  EXPECT_TRUE(gone);
}

TEST(Com, FailedResultsBecomeComErrorsWithTheThreadsDescription) {
  // S_FALSE is a success code, so it comes back unchanged instead of throwing.
  EXPECT_EQ(ThrowIfFailed(S_FALSE), S_FALSE);
  SetThreadErrorDescription(L"Virus data is missing");
  try {
    ThrowIfFailed(E_FAIL);
    FAIL();
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_FAIL);
    EXPECT_EQ(e.Description(), L"Virus data is missing");
    EXPECT_EQ(e.ErrorMessage(), "Unspecified error\r\n");
  }
  // The thrown error consumed the description, so none is left on the thread.
  EXPECT_FALSE(TakeThreadErrorDescription()) << "the exception took it";
  // 5 becomes 0x80070005: the failure bit, facility 7, and the code in the low word; 0 stays S_OK.
  EXPECT_EQ(HRESULT_FROM_WIN32(5), static_cast<HRESULT>(0x80070005));
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
}

}  // namespace
