// MACs on emulated tokens: the card's CBC-MAC equals the last block of
// OpenSSL's SM4-CBC over the same data, in one call and in updates.
#include "host_crypto.h"
#include "token_session.h"

namespace {

using skftest::Bytes;
using skftest::Key16;
using skftest::Param;

// The 16-byte SM4 key loaded on the card and also used by the host-side reference computation.
const Key16 kKey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                    0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

class MacTest : public skftest::TokenSession {
 protected:
  // Loads kKey on the device for the given algorithm; the C interface takes a non-const BYTE*,
  // hence the const_cast.
  HANDLE SetKey(ULONG algId) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(kKey.data()), algId, &h), SAR_OK);
    return Own(h);
  }
  HANDLE MacInit(HANDLE key, const Bytes& iv, ULONG padding) {
    BLOCKCIPHERPARAM param = Param(iv, padding);
    HANDLE mac = nullptr;
    EXPECT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
    return Own(mac);
  }
};

// The last cipher block of SM4-CBC: the CBC-MAC.
Bytes CbcMac(const Bytes& iv, bool padding, const Bytes& data) {
  // On the host side an empty IV stands for sixteen zero bytes, matching a MacInit with no IV on
  // the card.
  const Bytes cipher = skftest::Sm4(true, kKey, iv.empty() ? Bytes(16, 0) : iv, padding, data);
  // The last 16 bytes of the cipher text; for 64 bytes without padding that is the fourth block.
  return skftest::Sub(cipher, cipher.size() - 16, 16);
}

TEST_F(MacTest, MacEqualsTheLastBlockOfSm4Cbc) {
  struct Case {
    const char* name;
    Bytes iv;
    ULONG padding;
    std::size_t length;
  };
  // 64 and 32 bytes are whole blocks and go without padding; 50 bytes are not, so that case asks
  // for padding 1.
  const Case cases[] = {
      {"iv_no_padding", skftest::Pattern(16, 0x70), 0, 64},
      {"zero_iv_no_padding", {}, 0, 32},
      {"iv_padding", skftest::Pattern(16, 0x71), 1, 50},
  };
  HANDLE key = SetKey(SGD_SM4_MAC);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = skftest::Pattern(c.length, 0x44);
    const Bytes expected = CbcMac(c.iv, c.padding == 1, data);

    HANDLE mac = MacInit(key, c.iv, c.padding);
    // Filled with 0xEE so that bytes the call does not write stand out.
    Bytes out(16, 0xEE);
    ULONG len = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_Mac(mac, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()),
                      out.data(), &len),
              SAR_OK);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);

    mac = MacInit(key, c.iv, c.padding);
    // The same data in two updates, one block and then the rest, must give the same MAC as the
    // single SKF_Mac call.
    EXPECT_EQ(SKF_MacUpdate(mac, const_cast<BYTE*>(data.data()), 16), SAR_OK);
    EXPECT_EQ(SKF_MacUpdate(mac, const_cast<BYTE*>(data.data()) + 16,
                            static_cast<ULONG>(data.size() - 16)),
              SAR_OK);
    // The length first: nothing sent, the MAC stays open.
    StartTrace();
    // A null output buffer only reports the 16-byte length; no command goes out, and the handle
    // stays open for the real final call.
    ASSERT_EQ(SKF_MacFinal(mac, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 16u);
    EXPECT_TRUE(Sent().empty());
    out.assign(16, 0xEE);
    ASSERT_EQ(SKF_MacFinal(mac, out.data(), &len), SAR_OK);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);
  }
}

// After the key handle is closed, the MAC handle still computes the zero-IV CBC-MAC.
TEST_F(MacTest, TheMacHandleOutlivesItsKeyHandle) {
  HANDLE key = SetKey(SGD_SM4_MAC);
  HANDLE mac = MacInit(key, {}, 0);
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  const Bytes data = skftest::Pattern(16, 0x01);
  Bytes out(16);
  ULONG len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_Mac(mac, const_cast<BYTE*>(data.data()), 16, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, CbcMac({}, false, data));
}

TEST_F(MacTest, KeysWithoutAMacLengthAndBadArgumentsAreRefusedBeforeAnyCommand) {
  BLOCKCIPHERPARAM param = Param({}, 0);
  HANDLE cbc = SetKey(SGD_SM4_CBC);
  HANDLE ecb = SetKey(SGD_SM4_ECB);
  HANDLE macKey = SetKey(SGD_SM4_MAC);
  StartTrace();
  HANDLE mac = nullptr;
  // Keys set up for CBC or ECB encryption cannot start a MAC.
  EXPECT_EQ(SKF_MacInit(cbc, &param, &mac), SAR_ALG_NOT_SUPPORT);
  EXPECT_EQ(SKF_MacInit(ecb, &param, &mac), SAR_ALG_NOT_SUPPORT);
  EXPECT_EQ(SKF_MacInit(macKey, nullptr, &mac), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_MacInit(macKey, &param, nullptr), SAR_INVALIDPARAMERR);
  // An IV length of 33 is refused as a length error, and none of the failing calls writes mac.
  param.IVLen = 33;
  EXPECT_EQ(SKF_MacInit(macKey, &param, &mac), SAR_INDATALENERR);
  EXPECT_EQ(mac, nullptr);
  EXPECT_TRUE(Sent().empty());

  mac = MacInit(macKey, {}, 0);
  StartTrace();
  Bytes data(4091), out(16);
  ULONG len = 0;
  // 4091 bytes are refused both by the update and by the one-shot call.
  EXPECT_EQ(SKF_MacUpdate(mac, data.data(), 4091), SAR_INDATALENERR);
  EXPECT_EQ(SKF_Mac(mac, data.data(), 4091, out.data(), &len), SAR_INDATALENERR);
  EXPECT_EQ(SKF_Mac(mac, data.data(), 16, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_MacUpdate(nullptr, data.data(), 16), SAR_INVALIDHANDLEERR);
  // A key handle is no MAC handle.
  EXPECT_EQ(SKF_MacUpdate(macKey, data.data(), 16), SAR_INVALIDHANDLEERR);
  // Every refusal above happens on the host: the trace since StartTrace is empty.
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
