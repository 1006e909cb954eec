/* What the data objects (envelope, signature, timestamp) take from a page:
 * text in one of the scripting character sets, and data as a stream object
 * read in blocks to its known size. */
#ifndef TESSMOOR_APP_SCRIPT_SCRIPT_DATA_H
#define TESSMOOR_APP_SCRIPT_SCRIPT_DATA_H

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/support/result_codes.h"
#include "velk/automation/bstr.h"
#include "velk/automation/variant.h"
#include "velk/com_ptr.h"

namespace tessmoor::script {

// Largest block handed on from a stream.
inline constexpr uint32_t kStreamBlock = 0x100000;

inline std::u16string_view View(BSTR s) { return {s == nullptr ? u"" : s, SysStringLen(s)}; }

// The text's bytes in a character set: 1 ANSI, 2 UTF-16LE, 0 and 3 UTF-8;
// 0x81000004 for another set or an empty text.
KeyManagerResult TextBytes(std::u16string_view text, uint32_t charset, std::vector<uint8_t>& out);
// Bytes back to text in the same sets.
KeyManagerResult BytesText(std::span<const uint8_t> bytes, uint32_t charset, std::u16string& out);

// The value a VARIANT argument holds, through any by-reference layers.
const VARIANT& Deref(const VARIANT& v);
// The text of a BSTR argument, or null when it is not one.
const BSTR* TextOf(const VARIANT& v);
// The IStream of an object argument (VT_DISPATCH or VT_UNKNOWN), or null:
// found says whether the argument is an object at all.
velk::ComPtr<IStream> StreamOf(const VARIANT& v, bool& isObject);

// The stream's size; the stream is left at its start.
KeyManagerResult StreamSize(IStream* stream, uint64_t& size);

/* Reads the stream from its start to the size it has when asked, in blocks
 * of at most kStreamBlock bytes, and hands each on; the block that reaches
 * the size is marked last, so no empty block is ever handed on. size gets
 * the stream's size. 0x8100000f for an empty stream (nothing handed on) or
 * one beyond 4 GiB, 0x81000006 when the stream ends before its size; a
 * failure of the stream or of `take` is returned as it is. */
KeyManagerResult ReadBlocks(IStream* stream, uint32_t& size,
                            const std::function<KeyManagerResult(std::span<const uint8_t>, bool last)>& take);
// The same from `offset` on (a header already read): size is still the
// whole stream's; 0x8100000f when nothing lies past the offset.
KeyManagerResult ReadBlocksFrom(IStream* stream, uint32_t offset, uint32_t& size,
                                const std::function<KeyManagerResult(std::span<const uint8_t>, bool last)>& take);

/* A value handed out by two calls, as the holders of signatures and
 * envelopes hand them out: `get(nullptr, &length)` for the length, then
 * `get(buffer, &length)` for the bytes. A failure, or a length of 0, leaves
 * `out` empty. */
template <class Getter>
KeyManagerResult FetchBytes(Getter get, std::vector<uint8_t>& out) {
  uint32_t length = 0;
  KeyManagerResult r = get(nullptr, &length);
  out.clear();
  if (r != KMR_SUCCESS || length == 0) return r;
  out.resize(length);
  r = get(out.data(), &length);
  out.resize(r == KMR_SUCCESS ? length : 0);
  return r;
}

}  // namespace tessmoor::script

#endif
