/*
 * Tests CEnvelopedData in two parts. Its static classifiers GetEnvelopAlg and GetEnvelopType map a
 * wrapped key's length and first byte to small codes. Its holder keeps envelope bytes or an
 * IStream and hands them out by the two-call convention. Set bytes take precedence over a set
 * stream, the stream reference is counted and dropped with the holder, and streams above
 * kMaxEnvelopeStreamSize or with failing reads are refused. Streams come from
 * CreateStreamOnHGlobal or from a FaultyStream that injects read faults.
 */
#include "foundation/crypto/enveloped_data.h"
#include "foundation/crypto/envelope.h"
#include "foundation/testkit/faulty_stream.h"
#include "openssl_helpers.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <set>
#include <vector>

namespace tessmoor {
namespace {

using namespace testing_openssl;
using velk::ComPtr;
using testkit::FaultyStream;

constexpr uint32_t kFailed = 0xFFFFFFFF;  // marks "this call fails" in the table

struct Expect {
  KeyManagerResult algRes;
  uint32_t alg;
  KeyManagerResult typeRes;
  uint32_t type;
};

// Both outputs start at kFailed, so a call that never writes its output is caught as well as one
// that writes the wrong value.
void Check(std::span<const uint8_t> key, const Expect& e) {
  uint32_t alg = kFailed, type = kFailed;
  EXPECT_EQ(CEnvelopedData::GetEnvelopAlg(key.data(), static_cast<uint32_t>(key.size()), &alg), e.algRes);
  EXPECT_EQ(alg, e.alg);  // 0 after a failure
  EXPECT_EQ(CEnvelopedData::GetEnvelopType(key.data(), static_cast<uint32_t>(key.size()), &type), e.typeRes);
  EXPECT_EQ(type, e.type);
}

TEST(EnvelopeClassifiers, LengthAndFirstByteTable) {
  struct Row {
    size_t len;
    uint8_t first;
    Expect e;
  };
  // The two classifiers can disagree. At 257 and 300 bytes starting with 0x30, only GetEnvelopType
  // succeeds; at 150, 97, 131 and 4 bytes, both fail with INVALID_DATA.
  const Row rows[] = {
      {128, 0x04, {0, 1, 0, 1}},  // RSA, although 128 lies in the SM2 range
      {128, 0x30, {0, 1, 0, 1}},  // 0x30 but no SM2 ciphertext: still RSA
      {140, 0x01, {0, 1, 0, 1}},
      {256, 0x00, {0, 1, 0, 1}},
      {268, 0x01, {0, 1, 0, 1}},
      {180, 0x00, {0, 2, 0, 3}},
      {166, 0x00, {0, 2, 0, 3}},
      {196, 0x00, {0, 2, 0, 3}},
      {113, 0x04, {0, 2, 0, 1}},
      {113, 0x30, {0, 2, 0, 4}},
      {98, 0x55, {0, 2, 0, 4}},
      {130, 0x04, {0, 2, 0, 1}},
      {300, 0x30, {KMR_INVALID_DATA, 0, 0, 2}},
      {257, 0x30, {KMR_INVALID_DATA, 0, 0, 2}},
      {150, 0x30, {KMR_INVALID_DATA, 0, KMR_INVALID_DATA, 0}},
      {97, 0x04, {KMR_INVALID_DATA, 0, KMR_INVALID_DATA, 0}},
      {131, 0x04, {KMR_INVALID_DATA, 0, KMR_INVALID_DATA, 0}},
      {4, 0x04, {KMR_INVALID_DATA, 0, KMR_INVALID_DATA, 0}},
      {3, 0x04, {KMR_BAD_ARGUMENT, 0, KMR_BAD_ARGUMENT, 0}},
      {0, 0x04, {KMR_BAD_ARGUMENT, 0, KMR_BAD_ARGUMENT, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.len);
    // The vector holds at least one byte so that key[0] can be written even for the zero-length
    // row; the span then trims it back to r.len.
    std::vector<uint8_t> key(std::max<size_t>(r.len, 1), 0x5A);
    key[0] = r.first;
    Check(std::span(key).first(r.len), r.e);
  }
  // The output starts at 7 to show that a failed call resets it to 0.
  uint32_t out = 7;
  EXPECT_EQ(CEnvelopedData::GetEnvelopAlg(nullptr, 128, &out), KMR_BAD_ARGUMENT);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(CEnvelopedData::GetEnvelopType(nullptr, 128, &out), KMR_BAD_ARGUMENT);
  const uint8_t key[128] = {};
  EXPECT_EQ(CEnvelopedData::GetEnvelopType(key, 128, nullptr), KMR_BAD_ARGUMENT);
}

// Real DER ciphertexts of 16-, 24- and 32-byte session keys: 116 to 141
// bytes, some of which the length table alone calls RSA or invalid.
TEST(EnvelopeClassifiers, RealSm2DerKeysAreSm2Der) {
  EvpPkeyPtr key = NewSm2Key();
  ASSERT_TRUE(key);
  std::set<size_t> seen;
  for (size_t sessionKey : {16, 24, 32}) {
    for (int i = 0; i < 40; ++i) {
      std::vector<uint8_t> plain(sessionKey);
      RAND_bytes(plain.data(), static_cast<int>(plain.size()));
      const std::vector<uint8_t> der = Sm2Encrypt(key.get(), plain);
      ASSERT_FALSE(der.empty());
      SCOPED_TRACE(der.size());
      Check(der, {0, 2, 0, 4});
      seen.insert(der.size());
    }
  }
  EXPECT_GT(*seen.rbegin(), 130u) << "the fixture must reach past the plain SM2 range";
}

ComPtr<IStream> StreamWith(std::span<const uint8_t> bytes) {
  ComPtr<IStream> s;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
  if (!bytes.empty()) {
    EXPECT_EQ(s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr), S_OK);
  }
  return s;
}

// Asks for the length first, then fills a buffer of that size, and trims it to whatever length the
// second call reports.
std::vector<uint8_t> GetAll(const CEnvelopedData& holder, KeyManagerResult& res) {
  uint32_t len = 0;
  res = holder.GetEnvelopedData(nullptr, &len);
  if (res != KMR_SUCCESS) return {};
  std::vector<uint8_t> out(len);
  res = holder.GetEnvelopedData(out.data(), &len);
  out.resize(len);
  return out;
}

// AddRef then Release leaves the count unchanged and returns the current count, so the test can
// read references without owning one.
ULONG Refs(IStream* s) {
  s->AddRef();
  return s->Release();
}

TEST(EnvelopedData, BytesWinOverTheStream) {
  const std::vector<uint8_t> bytes = {1, 2, 3}, streamed = {9, 8, 7, 6};
  ComPtr<IStream> s = StreamWith(streamed);
  CEnvelopedData holder;
  KeyManagerResult res = 0;
  GetAll(holder, res);
  // A fresh holder has neither bytes nor a stream.
  EXPECT_EQ(res, KMR_MISSING_STATE);  // neither

  ASSERT_EQ(holder.SetEnvelopedStream(s.get()), KMR_SUCCESS);
  EXPECT_EQ(GetAll(holder, res), streamed);
  ASSERT_EQ(holder.SetEnvelopedData(bytes.data(), 3), KMR_SUCCESS);
  EXPECT_EQ(GetAll(holder, res), bytes);
  EXPECT_EQ(res, KMR_SUCCESS);
  // A short buffer is refused whichever source answers, with the length
  // needed.
  uint32_t len = 2;
  uint8_t buf[3];
  EXPECT_EQ(holder.GetEnvelopedData(buf, &len), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 3u);
  CEnvelopedData streamOnly;
  ASSERT_EQ(streamOnly.SetEnvelopedStream(s.get()), KMR_SUCCESS);
  len = 3;
  EXPECT_EQ(streamOnly.GetEnvelopedData(buf, &len), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);

  // Both refused calls must leave the earlier bytes in place, as the next line checks.
  EXPECT_EQ(holder.SetEnvelopedData(nullptr, 3), KMR_BAD_ARGUMENT);
  EXPECT_EQ(holder.SetEnvelopedData(bytes.data(), 0), KMR_BAD_ARGUMENT);
  EXPECT_EQ(GetAll(holder, res), bytes);  // unchanged
  EXPECT_EQ(holder.GetEnvelopedData(buf, nullptr), KMR_BAD_ARGUMENT);
}

TEST(EnvelopedData, StreamReferences) {
  ComPtr<IStream> a = StreamWith({}), b = StreamWith({});
  {
    CEnvelopedData holder;
    // Any non-null value serves as a sentinel that shows the call wrote nothing.
    IStream* out = reinterpret_cast<IStream*>(0x1);
    ASSERT_EQ(holder.GetEnvelopedStream(&out), KMR_SUCCESS);
    EXPECT_EQ(out, reinterpret_cast<IStream*>(0x1));  // nothing written without a stream
    EXPECT_EQ(holder.GetEnvelopedStream(nullptr), KMR_BAD_ARGUMENT);
    EXPECT_EQ(holder.SetEnvelopedStream(nullptr), KMR_BAD_ARGUMENT);

    ASSERT_EQ(holder.SetEnvelopedStream(a.get()), KMR_SUCCESS);
    EXPECT_EQ(Refs(a.get()), 2u);
    ASSERT_EQ(holder.SetEnvelopedStream(a.get()), KMR_SUCCESS);  // the same again changes nothing
    EXPECT_EQ(Refs(a.get()), 2u);
    ASSERT_EQ(holder.SetEnvelopedStream(b.get()), KMR_SUCCESS);
    // Replacing the stream releases the reference the holder took on the old one.
    EXPECT_EQ(Refs(a.get()), 1u);
    EXPECT_EQ(Refs(b.get()), 2u);

    ComPtr<IStream> got;
    ASSERT_EQ(holder.GetEnvelopedStream(got.put()), KMR_SUCCESS);
    EXPECT_EQ(got.get(), b.get());
    // GetEnvelopedStream hands out a reference of its own, which the ComPtr drops at the end of
    // the scope.
    EXPECT_EQ(Refs(b.get()), 3u);
  }
  EXPECT_EQ(Refs(b.get()), 1u);  // released with the holder
}

TEST(EnvelopedData, StreamSizeLimit) {
  // Exactly the limit must be read whole, while one byte more gives KMR_TOO_LARGE. The limit-sized
  // stream is built in memory.
  for (uint64_t size : {kMaxEnvelopeStreamSize, kMaxEnvelopeStreamSize + 1}) {
    SCOPED_TRACE(size);
    ComPtr<IStream> s = StreamWith({});
    // Writing the last byte grows the stream to its size with zeros.
    LARGE_INTEGER at;
    // Seeking to size minus one and writing one byte makes the stream exactly size bytes long,
    // with the last byte known.
    at.QuadPart = static_cast<int64_t>(size - 1);
    ASSERT_EQ(s->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
    const uint8_t last = 0x7E;
    ASSERT_EQ(s->Write(&last, 1, nullptr), S_OK);
    CEnvelopedData holder;
    ASSERT_EQ(holder.SetEnvelopedStream(s.get()), KMR_SUCCESS);
    KeyManagerResult res = 0;
    const std::vector<uint8_t> got = GetAll(holder, res);
    if (size == kMaxEnvelopeStreamSize) {
      ASSERT_EQ(res, KMR_SUCCESS);
      ASSERT_EQ(got.size(), size);
      EXPECT_EQ(got.back(), 0x7E);
    } else {
      EXPECT_EQ(res, KMR_TOO_LARGE);
    }
  }
}

TEST(EnvelopedData, FailingOrShortStreamReadFails) {
  for (auto fault : {FaultyStream::Fault::ReadFails, FaultyStream::Fault::ReadShort}) {
    // The raw pointer is kept to reach inner(), which fills the stream beneath the fault; the
    // ComPtr holds the object for the rest of the loop body.
    auto* raw = new FaultyStream(fault);
    ComPtr<IStream> s(raw);
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(raw->inner()->Write(bytes, 5, nullptr), S_OK);
    CEnvelopedData holder;
    ASSERT_EQ(holder.SetEnvelopedStream(s.get()), KMR_SUCCESS);
    uint32_t len = 0;
    // The length query succeeds because the size is known; only the actual read meets the fault.
    ASSERT_EQ(holder.GetEnvelopedData(nullptr, &len), KMR_SUCCESS);
    EXPECT_EQ(len, 5u);
    uint8_t out[5];
    EXPECT_EQ(holder.GetEnvelopedData(out, &len), KMR_FAILED);
    EXPECT_EQ(len, 5u);  // untouched
  }
}

}  // namespace
}  // namespace tessmoor
