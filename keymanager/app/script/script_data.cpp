// Text and stream data of the data objects.
#include "app/script/script_data.h"

#include "velk/automation/dispatch.h"

#include "foundation/support/string_convert.h"

namespace tessmoor::script {

// Charset 0 is treated as UTF-8, the same as TEXT_ENCODING_UTF8. Any unlisted value returns
// KMR_BAD_ARGUMENT without touching out.
KeyManagerResult TextBytes(std::u16string_view text, uint32_t charset, std::vector<uint8_t>& out) {
  switch (charset) {
    case TEXT_ENCODING_ANSI:
      return CStringConvert::StringToBinaryInANSI(text, out);
    case TEXT_ENCODING_UNICODE:
      return CStringConvert::StringToBinaryInUnicode(text, out);
    case 0:
    case TEXT_ENCODING_UTF8:
      return CStringConvert::StringToBinaryInUTF8(text, out);
    default:
      return KMR_BAD_ARGUMENT;
  }
}

// Uses the same charset mapping as TextBytes, with 0 again meaning UTF-8.
KeyManagerResult BytesText(std::span<const uint8_t> bytes, uint32_t charset, std::u16string& out) {
  switch (charset) {
    case TEXT_ENCODING_ANSI:
      return CStringConvert::BinaryToStringInANSI(bytes, out);
    case TEXT_ENCODING_UNICODE:
      return CStringConvert::BinaryToStringInUnicode(bytes, out);
    case 0:
    case TEXT_ENCODING_UTF8:
      return CStringConvert::BinaryToStringInUTF8(bytes, out);
    default:
      return KMR_BAD_ARGUMENT;
  }
}

// At most four by-reference layers are followed, and a null pointer stops the walk. The result is
// the last VARIANT reached, which may itself still be by reference.
const VARIANT& Deref(const VARIANT& v) {
  const VARIANT* at = &v;
  // A VARIANT by reference to a VARIANT, as a page's engine may pass one.
  for (int depth = 0; depth < 4 && at->vt == (VT_BYREF | VT_VARIANT) && at->pvarVal != nullptr; ++depth) {
    at = at->pvarVal;
  }
  return *at;
}

// The pointer refers to the BSTR inside the argument rather than a copy, so it is valid only while
// that VARIANT is.
const BSTR* TextOf(const VARIANT& v) {
  const VARIANT& d = Deref(v);
  if (d.vt == VT_BSTR) return &d.bstrVal;
  if (d.vt == (VT_BYREF | VT_BSTR) && d.pbstrVal != nullptr) return d.pbstrVal;
  return nullptr;
}

velk::ComPtr<IStream> StreamOf(const VARIANT& v, bool& isObject) {
  const VARIANT& d = Deref(v);
  IUnknown* unknown = nullptr;
  // isObject stays true for all four object types, even when the pointer is null or the object has
  // no IStream; in those cases the returned pointer is empty.
  isObject = true;
  switch (d.vt) {
    case VT_DISPATCH:
      unknown = static_cast<IUnknown*>(d.pdispVal);
      break;
    case VT_UNKNOWN:
      unknown = d.punkVal;
      break;
    case VT_BYREF | VT_DISPATCH:
      unknown = d.ppdispVal != nullptr ? static_cast<IUnknown*>(*d.ppdispVal) : nullptr;
      break;
    case VT_BYREF | VT_UNKNOWN:
      unknown = d.ppunkVal != nullptr ? *d.ppunkVal : nullptr;
      break;
    default:
      isObject = false;
      return {};
  }
  velk::ComPtr<IStream> stream;
  // A failed QueryInterface leaves stream empty.
  if (unknown != nullptr) unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.put()));
  return stream;
}

// Seeking to the end yields the size, and the second seek goes back to the start; a failure of
// either seek's HRESULT is returned as the result.
KeyManagerResult StreamSize(IStream* stream, uint64_t& size) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER end{};
  HRESULT hr = stream->Seek(zero, STREAM_SEEK_END, &end);
  if (SUCCEEDED(hr)) hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return static_cast<KeyManagerResult>(hr);
  size = end.QuadPart;
  return KMR_SUCCESS;
}

KeyManagerResult ReadBlocks(IStream* stream, uint32_t& size,
                            const std::function<KeyManagerResult(std::span<const uint8_t>, bool last)>& take) {
  return ReadBlocksFrom(stream, 0, size, take);
}

KeyManagerResult ReadBlocksFrom(IStream* stream, uint32_t offset, uint32_t& size,
                                const std::function<KeyManagerResult(std::span<const uint8_t>, bool last)>& take) {
  // size is 0 after every early failure. From the range check on, it holds the whole stream's
  // size, even if a later read or take fails.
  size = 0;
  LARGE_INTEGER zero{};
  LARGE_INTEGER start{};
  start.QuadPart = offset;
  ULARGE_INTEGER end{};
  HRESULT hr = stream->Seek(zero, STREAM_SEEK_END, &end);
  if (SUCCEEDED(hr)) hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return static_cast<KeyManagerResult>(hr);
  // end must lie past offset and fit in 32 bits, so a 10-byte stream read from offset 10 gives
  // KMR_LENGTH_OUT_OF_RANGE.
  if (end.QuadPart <= offset || end.QuadPart > UINT32_MAX) return KMR_LENGTH_OUT_OF_RANGE;
  size = static_cast<uint32_t>(end.QuadPart);
  uint32_t left = size - offset;
  // One buffer of at most kStreamBlock bytes is reused for every block, so take must copy any
  // bytes it keeps before it returns.
  std::vector<uint8_t> block(std::min<uint32_t>(left, kStreamBlock));
  while (left > 0) {
    const uint32_t want = std::min<uint32_t>(left, kStreamBlock);
    uint32_t have = 0;
    // Read may deliver fewer bytes than asked, so it is repeated until the block is full; a
    // zero-byte read means the stream ended early.
    while (have < want) {
      ULONG got = 0;
      hr = stream->Read(block.data() + have, want - have, &got);
      if (FAILED(hr)) return static_cast<KeyManagerResult>(hr);
      if (got == 0) return KMR_FAILED;  // shorter than it said
      have += got;
    }
    left -= want;
    // For 2.5 MiB read from offset 0, take gets 1 MiB, 1 MiB and then 0.5 MiB with last set; any
    // result other than success from take stops the reading.
    const KeyManagerResult r = take({block.data(), want}, left == 0);
    if (r != KMR_SUCCESS) return r;
  }
  return KMR_SUCCESS;
}

}  // namespace tessmoor::script
