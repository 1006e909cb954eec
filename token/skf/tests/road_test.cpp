// Two processes on one token: the first connects, verifies its PIN and
// starts an encryption; between two of its calls a second process runs a
// whole road of its own (connect, PIN, digest, encryption and decryption,
// disconnect). The first then goes on with its connection, its verified
// PIN and its encryption as if nothing had happened.
#include "host_crypto.h"
#include "token_session.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

using skftest::Bytes;
using skftest::Key16;
using skftest::Param;

const Key16 kParentKey = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                          0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const Key16 kChildKey = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                         0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};
constexpr char kApp[] = "VELK_APP";

// The second process's road; 0 when every step gave what OpenSSL gives,
// else the number of the step that failed. Runs in the forked child, so it
// reports through its exit code only.
int ChildRoad() {
  DEVHANDLE dev = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(skftest::kReader.c_str()), &dev) != SAR_OK) return 1;
  HAPPLICATION app = nullptr;
  if (SKF_OpenApplication(dev, const_cast<char*>(kApp), &app) != SAR_OK) return 2;
  ULONG retries = 0;
  if (SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(skftest::kUserPin), &retries) != SAR_OK) return 3;

  const Bytes data = skftest::Pattern(300, 0x5D);
  HANDLE hash = nullptr;
  if (SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash) != SAR_OK) return 4;
  if (SKF_DigestUpdate(hash, const_cast<BYTE*>(data.data()), 300) != SAR_OK) return 5;
  Bytes digest(32);
  ULONG len = static_cast<ULONG>(digest.size());
  if (SKF_DigestFinal(hash, digest.data(), &len) != SAR_OK || len != 32) return 6;
  if (digest != skftest::Digest(EVP_sm3(), data)) return 7;
  SKF_CloseHandle(hash);

  HANDLE key = nullptr;
  if (SKF_SetSymmKey(dev, const_cast<BYTE*>(kChildKey.data()), SGD_SM4_ECB, &key) != SAR_OK) return 8;
  if (SKF_EncryptInit(key, Param({}, 0)) != SAR_OK) return 9;
  Bytes cipher(256 + 16);
  len = static_cast<ULONG>(cipher.size());
  if (SKF_Encrypt(key, const_cast<BYTE*>(data.data()), 256, cipher.data(), &len) != SAR_OK || len != 256) {
    return 10;
  }
  cipher.resize(len);
  if (cipher != skftest::Sm4(true, kChildKey, {}, false, skftest::Sub(data, 0, 256))) return 11;
  if (SKF_DecryptInit(key, Param({}, 0)) != SAR_OK) return 12;
  Bytes plain(256);
  if (SKF_Decrypt(key, cipher.data(), 256, plain.data(), &len) != SAR_OK || len != 256) return 13;
  if (plain != skftest::Sub(data, 0, 256)) return 14;
  SKF_CloseHandle(key);
  if (SKF_CloseApplication(app) != SAR_OK) return 15;
  if (SKF_DisConnectDev(dev) != SAR_OK) return 16;
  return 0;
}

class RoadTest : public skftest::TokenSession {};

TEST_F(RoadTest, ASecondProcessRunsItsRoadBetweenTwoCallsOfTheFirst) {
  HAPPLICATION app = CreateApp(kApp);
  ASSERT_NE(app, nullptr);
  EndDevAuth();
  ULONG retries = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(skftest::kUserPin), &retries), SAR_OK);

  const Bytes iv = skftest::Pattern(16, 0x77);
  const Bytes plain = skftest::Pattern(100, 0x31);
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(kParentKey.data()), SGD_SM4_CBC, &key), SAR_OK);
  ASSERT_EQ(SKF_EncryptInit(key, Param(iv, 1)), SAR_OK);
  Bytes cipher(plain.size() + 32);
  ULONG first = static_cast<ULONG>(cipher.size());
  ASSERT_EQ(SKF_EncryptUpdate(key, const_cast<BYTE*>(plain.data()), 48, cipher.data(), &first), SAR_OK);

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) ::_exit(ChildRoad());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process failed at step " << WEXITSTATUS(status);

  // The encryption goes on where it was.
  ULONG second = static_cast<ULONG>(cipher.size() - first);
  ASSERT_EQ(SKF_EncryptUpdate(key, const_cast<BYTE*>(plain.data()) + 48, 52, cipher.data() + first, &second),
            SAR_OK);
  ULONG last = static_cast<ULONG>(cipher.size() - first - second);
  ASSERT_EQ(SKF_EncryptFinal(key, cipher.data() + first + second, &last), SAR_OK);
  cipher.resize(first + second + last);
  EXPECT_EQ(cipher, skftest::Sm4(true, kParentKey, iv, true, plain));
  // The PIN is still verified: creating a container needs it.
  HCONTAINER container = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>("after_the_road"), &container), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
  // And the card's digest is free for this process again.
  HANDLE hash = nullptr;
  ASSERT_EQ(SKF_DigestInit(dev_, SGD_SHA256, nullptr, nullptr, 0, &hash), SAR_OK);
  ASSERT_EQ(SKF_DigestUpdate(hash, const_cast<BYTE*>(plain.data()), 100), SAR_OK);
  Bytes digest(32);
  ULONG len = static_cast<ULONG>(digest.size());
  ASSERT_EQ(SKF_DigestFinal(hash, digest.data(), &len), SAR_OK);
  EXPECT_EQ(digest, skftest::Digest(EVP_sha256(), plain));
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

}  // namespace
