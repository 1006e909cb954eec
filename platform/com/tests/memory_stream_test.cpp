/*
 * Tests the memory stream through its COM interface: a table of cases runs Write, Read and Seek
 * steps on a fresh stream, with the expected count, bytes, result and position for each step, and
 * then checks the whole contents. Further tests cover growth over several megabyte-sized writes,
 * null and bad arguments, the methods that answer E_NOTIMPL, and creation arguments. The last
 * tests cover the reference count through AddRef, Release and QueryInterface, and how ComPtr
 * copies, retains and releases references.
 */
#include "velk/com.h"
#include "velk/com_ptr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velk::ComPtr;

ComPtr<IStream> NewStream() {
  ComPtr<IStream> s;
  // A null HGLOBAL asks for a new empty stream; put() receives the one reference it returns.
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
  return s;
}

LARGE_INTEGER Move(int64_t v) {
  LARGE_INTEGER li;
  li.QuadPart = v;
  return li;
}

uint64_t SizeOf(IStream* s) {
  STATSTG st;
  // The stream never fills pwcsName; it is checked for null below.
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(st.pwcsName, nullptr);
  return st.cbSize.QuadPart;
}

// One operation on the stream and what it must give: written or read
// count, the bytes read, and the position afterwards.
enum class Op { Write, Read, Seek };
// Fields a table entry leaves out take their defaults: S_OK, an arg of 0, origin SET.
struct Step {
  Op op;
  std::string data;    // Write: bytes written; Read: bytes expected
  int64_t arg = 0;     // Read: bytes asked for; Seek: the move
  DWORD origin = STREAM_SEEK_SET;
  HRESULT hr = S_OK;
  uint64_t position = 0;  // Seek: the new position (when it succeeds)
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::string contents;  // the whole stream at the end
};

// Each failing Seek case ends with a Write whose place in the contents shows the position stayed
// put: "abcd" means it still stood at 3.
const Case kCases[] = {
    {"write then read back",
     {{Op::Write, "hello"}, {Op::Seek, "", 0, STREAM_SEEK_SET, S_OK, 0}, {Op::Read, "hello", 5}},
     "hello"},
    {"read past the end is short and succeeds",
     {{Op::Write, "hello"}, {Op::Seek, "", 1, STREAM_SEEK_SET, S_OK, 1}, {Op::Read, "ello", 10}, {Op::Read, "", 10}},
     "hello"},
    {"seek from the end and from the current position",
     {{Op::Write, "abcdef"},
      {Op::Seek, "", -2, STREAM_SEEK_END, S_OK, 4},
      {Op::Read, "e", 1},
      {Op::Seek, "", -3, STREAM_SEEK_CUR, S_OK, 2},
      {Op::Read, "cd", 2}},
     "abcdef"},
    {"overwrite inside keeps the size",
     {{Op::Write, "hello"}, {Op::Seek, "", 1, STREAM_SEEK_SET, S_OK, 1}, {Op::Write, "EL"}},
     "hELlo"},
    {"write past the end fills the gap with zeros",
     {{Op::Write, "ab"}, {Op::Seek, "", 3, STREAM_SEEK_END, S_OK, 5}, {Op::Write, "z"}},
     std::string("ab\0\0\0z", 6)},
    {"seek past the end alone does not grow the stream",
     {{Op::Write, "ab"}, {Op::Seek, "", 10, STREAM_SEEK_SET, S_OK, 10}, {Op::Read, "", 4}},
     "ab"},
    {"seek before the start fails and keeps the position",
     {{Op::Write, "abc"},
      {Op::Seek, "", -4, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION},
      {Op::Seek, "", -1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION},
      {Op::Write, "d"}},
     "abcd"},
    {"unknown origin fails",
     {{Op::Write, "abc"}, {Op::Seek, "", 0, 3, STG_E_INVALIDFUNCTION}, {Op::Write, "d"}},
     "abcd"},
    {"empty write changes nothing",
     {{Op::Write, ""}, {Op::Seek, "", 0, STREAM_SEEK_CUR, S_OK, 0}},
     ""},
};

TEST(MemoryStream, OperationsTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ComPtr<IStream> s = NewStream();
    ASSERT_TRUE(s);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.op) {
        case Op::Write: {
          // Preset to 99 so a Write that leaves the count unset is caught.
          ULONG written = 99;
          EXPECT_EQ(s->Write(step.data.data(), static_cast<ULONG>(step.data.size()), &written), step.hr);
          EXPECT_EQ(written, step.data.size());
          break;
        }
        case Op::Read: {
          // Filled with 0xEE so the comparison passes only on the bytes Read reports.
          std::string buf(static_cast<size_t>(step.arg), '\xEE');
          ULONG read = 99;
          EXPECT_EQ(s->Read(buf.data(), static_cast<ULONG>(buf.size()), &read), step.hr);
          EXPECT_EQ(buf.substr(0, read), step.data);
          break;
        }
        case Op::Seek: {
          ULARGE_INTEGER pos;
          // An unlikely value, so a Seek that leaves its output untouched fails the check.
          pos.QuadPart = 12345;
          EXPECT_EQ(s->Seek(Move(step.arg), step.origin, &pos), step.hr);
          // A failed Seek's output is not checked; the later steps show where the position stands.
          if (step.hr == S_OK) {
            EXPECT_EQ(pos.QuadPart, step.position);
          }
          break;
        }
      }
    }
    EXPECT_EQ(SizeOf(s.get()), c.contents.size());
    ASSERT_EQ(s->Seek(Move(0), STREAM_SEEK_SET, nullptr), S_OK);
    // One byte more than expected, so a stream longer than the contents shows up in the read
    // count.
    std::string all(c.contents.size() + 1, '\xEE');
    ULONG read = 0;
    ASSERT_EQ(s->Read(all.data(), static_cast<ULONG>(all.size()), &read), S_OK);
    EXPECT_EQ(all.substr(0, read), c.contents);
  }
}

TEST(MemoryStream, GrowsOverManyPieces) {
  ComPtr<IStream> s = NewStream();
  // Five 1 MiB pieces, each filled with its own index, so the last byte of the stream must be 4.
  std::vector<uint8_t> piece(0x100000);
  for (int i = 0; i < 5; ++i) {
    std::fill(piece.begin(), piece.end(), static_cast<uint8_t>(i));
    ULONG written = 0;
    ASSERT_EQ(s->Write(piece.data(), static_cast<ULONG>(piece.size()), &written), S_OK);
    ASSERT_EQ(written, piece.size());
  }
  EXPECT_EQ(SizeOf(s.get()), 5u * 0x100000);
  ULARGE_INTEGER pos;
  ASSERT_EQ(s->Seek(Move(-1), STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 5u * 0x100000 - 1);
  uint8_t last = 0xEE;
  ASSERT_EQ(s->Read(&last, 1, nullptr), S_OK);
  EXPECT_EQ(last, 4);
}

TEST(MemoryStream, BadPointersAndUnusedMethods) {
  ComPtr<IStream> s = NewStream();
  ULONG n = 7;
  EXPECT_EQ(s->Read(nullptr, 1, &n), STG_E_INVALIDPOINTER);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s->Write(nullptr, 1, &n), STG_E_INVALIDPOINTER);
  EXPECT_EQ(s->Stat(nullptr, STATFLAG_NONAME), STG_E_INVALIDPOINTER);
  STATSTG st;
  // 8 lies outside STATFLAG_NONAME | STATFLAG_NOOPEN.
  EXPECT_EQ(s->Stat(&st, 8), STG_E_INVALIDFLAG);
  EXPECT_EQ(SizeOf(s.get()), 0u);

  ULARGE_INTEGER zero;
  zero.QuadPart = 0;
  IStream* clone = nullptr;
  EXPECT_EQ(s->SetSize(zero), E_NOTIMPL);
  EXPECT_EQ(s->CopyTo(s.get(), zero, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(s->Commit(0), E_NOTIMPL);
  EXPECT_EQ(s->Revert(), E_NOTIMPL);
  EXPECT_EQ(s->LockRegion(zero, zero, 0), E_NOTIMPL);
  EXPECT_EQ(s->UnlockRegion(zero, zero, 0), E_NOTIMPL);
  EXPECT_EQ(s->Clone(&clone), E_NOTIMPL);
  // Clone must leave its output null.
  EXPECT_EQ(clone, nullptr);
}

TEST(MemoryStream, CreateArguments) {
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_POINTER);
  int memory = 0;
  // A non-null junk value, so the test sees CreateStreamOnHGlobal clear it before refusing the
  // HGLOBAL.
  IStream* s = reinterpret_cast<IStream*>(&memory);
  EXPECT_EQ(CreateStreamOnHGlobal(&memory, TRUE, &s), E_INVALIDARG);
  EXPECT_EQ(s, nullptr);
}

// Each interface answers with the same object and a new reference; the
// last Release frees it (the sanitizer build sees a leak or a late use).
TEST(MemoryStream, ReferencesAndInterfaces) {
  IStream* s = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  // The stream starts with one reference; AddRef and Release return the count after the change.
  EXPECT_EQ(s->AddRef(), 2u);
  EXPECT_EQ(s->Release(), 1u);

  const IID known[] = {IID_IUnknown, IID_ISequentialStream, IID_IStream};
  ULONG expected = 1;
  std::vector<IUnknown*> got;
  for (const IID& iid : known) {
    void* p = nullptr;
    ASSERT_EQ(s->QueryInterface(iid, &p), S_OK);
    EXPECT_EQ(p, static_cast<void*>(s));
    got.push_back(static_cast<IStream*>(p));
    ++expected;
  }
  // Preset non-null to show that E_NOINTERFACE clears the output.
  void* p = reinterpret_cast<void*>(1);
  const IID other = {0x00000001, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  EXPECT_EQ(s->QueryInterface(other, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(s->QueryInterface(IID_IStream, nullptr), E_POINTER);

  // Each QueryInterface added a reference, so releasing them counts back from 4 to 1.
  for (IUnknown* u : got) EXPECT_EQ(u->Release(), --expected);
  EXPECT_EQ(expected, 1u);
  EXPECT_EQ(s->Write("x", 1, nullptr), S_OK);  // still alive with the first reference
  EXPECT_EQ(s->Release(), 0u);
}

TEST(ComPtr, HoldsAndReleasesReferences) {
  ComPtr<IStream> a = NewStream();
  {
    ComPtr<IStream> b = a;  // copy takes a reference
    EXPECT_EQ(a->AddRef(), 3u);
    a->Release();
    // Retain adds its own reference to b's pointer, making three, held by a, b and c.
    ComPtr<IStream> c = ComPtr<IStream>::Retain(b.get());
    EXPECT_EQ(a->AddRef(), 4u);
    a->Release();
  }
  // b and c released theirs at the end of the block, leaving only a's.
  EXPECT_EQ(a->AddRef(), 2u);
  a->Release();
  // release() hands the reference out without dropping it; the final Release frees the stream.
  IStream* raw = a.release();
  EXPECT_FALSE(a);
  EXPECT_EQ(raw->Release(), 0u);
}

}  // namespace
