// Kiv_ExportCertificate against a scripted card: answers that the emulated
// token never gives (a length field claiming more than came, answers too
// short or too long) must not reach the caller's buffer.
#include "container_ops.h"
#include "handle_records.h"
#include "scripted_pcsc.h"

#include <gtest/gtest.h>

#include "skf/skf_results.h"

#include <deque>
#include <vector>

namespace {
using Bytes = std::vector<std::uint8_t>;
}  // namespace

namespace {

// The export answer: the length field (little-endian), `certBytes` bytes of
// certificate and 9000.
Bytes Answer(std::uint32_t claimed, std::size_t certBytes) {
  // The claimed length is little-endian. For example, Answer(1000, 94) gives E8 03 00 00, then the
  // bytes 01 to 5E, then 90 00, for 100 bytes in total.
  Bytes answer = {static_cast<std::uint8_t>(claimed), static_cast<std::uint8_t>(claimed >> 8),
                  static_cast<std::uint8_t>(claimed >> 16), static_cast<std::uint8_t>(claimed >> 24)};
  // The certificate bytes count up from 1 and wrap after 0xFF, because of the cast.
  for (std::size_t i = 0; i < certBytes; ++i) answer.push_back(static_cast<std::uint8_t>(i + 1));
  answer.push_back(0x90);
  answer.push_back(0x00);
  return answer;
}

struct Case {
  const char* name;
  Bytes answer;
  bool withBuffer;
  std::uint32_t result;
  std::uint32_t certLen;  // when the result is SAR_OK
};

TEST(CertificateAnswer, LengthFieldMustBeCoveredByTheAnswer) {
  // In "trailing_bytes_ignored", 20 bytes follow a claim of 10, and only the claimed 10 count. In
  // "beyond_the_answer_buffer", the claim is covered, but the whole answer of 4 + 4093 + 2 = 4099
  // bytes is still refused.
  const Case cases[] = {
      {"exact", Answer(1000, 1000), true, SAR_OK, 1000},
      {"exact_size_query", Answer(1000, 1000), false, SAR_OK, 1000},
      {"trailing_bytes_ignored", Answer(10, 20), true, SAR_OK, 10},
      {"claims_more", Answer(1000, 94), true, SAR_CARD_STATUS_ERR, 0},
      {"claims_more_size_query", Answer(1000, 94), false, SAR_CARD_STATUS_ERR, 0},
      {"claims_huge", Answer(0xFFFFFFFF, 8), true, SAR_CARD_STATUS_ERR, 0},
      {"no_length_field", {0x01, 0x00, 0x90, 0x00}, true, SAR_CARD_STATUS_ERR, 0},
      {"beyond_the_answer_buffer", Answer(4093, 4093), true, SAR_CARD_STATUS_ERR, 0},
      {"empty_slot", {0x6A, 0x82}, true, SAR_CARD_STATUS_ERR, 0},
  };
  KivDevice device;
  device.hCard = 7;
  KivContainer container;
  container.pDev = &device;
  container.AppID[0] = 0x00;
  container.AppID[1] = 0x01;
  container.ContainerID[0] = 0x00;
  container.ContainerID[1] = 0x02;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = Script{};
    // The script holds a single answer for the single command that each case sends.
    g_script.answers.push_back(c.answer);
    Bytes out(8192, 0xEE);
    // The stated capacity is 8192, which is more than any certificate in the cases.
    std::uint32_t len = static_cast<std::uint32_t>(out.size());
    EXPECT_EQ(Kiv_ExportCertificate(container, 1, c.withBuffer ? out.data() : nullptr, &len),
              c.result);
    ASSERT_EQ(g_script.sent.size(), 1u);
    // The command is 80 4E, then P1 01 for the key argument 1, P2 00, then Lc 00 00 04 with the
    // AppID and ContainerID, then Le 00 00.
    EXPECT_EQ(g_script.sent[0], (Bytes{0x80, 0x4E, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01,
                                       0x00, 0x02, 0x00, 0x00}));
    if (c.result != SAR_OK) {
      EXPECT_EQ(len, 8192u);  // nothing written
      EXPECT_EQ(out, Bytes(8192, 0xEE));
      continue;
    }
    EXPECT_EQ(len, c.certLen);
    if (!c.withBuffer) continue;
    // The expected bytes follow Answer's 1-based count, so the output must be exactly the
    // certificate bytes behind the length field.
    for (std::uint32_t i = 0; i < c.certLen; ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(i + 1));
    // The byte just past the certificate is untouched, so trailing answer bytes are not copied.
    EXPECT_EQ(out[c.certLen], 0xEE);
  }
}

}  // namespace
