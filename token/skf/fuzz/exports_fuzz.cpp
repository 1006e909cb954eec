// Card answers from outside through the SKF exports. The input is
//   scenario length (2 bytes, big-endian), scenario, card answers
// The card answers feed the PC/SC seam (fake_pcsc.h), 61xx and 6Cxx chains
// included. The scenario is a list of export calls: an operation byte
// picks the export, the bytes after it give its caller arguments — handle
// choices, names, data and buffer lengths (capacities). Zero bytes stand for
// the usual arguments (the demo's application, container and PINs, a 4 KiB
// buffer), so that short scenarios reach far. Output never passes a stated
// capacity; at the end every handle is closed.
#include "skf/skf.h"

#include "card.h"
#include "fake_pcsc.h"
#include "input_reader.h"
#include "private_root.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Fills every byte behind a buffer's capacity. Any other value found there after a call means the
// export wrote past what it was given, and the run aborts.
constexpr BYTE kGuard = 0xA5;
// An input capacity of 0xFFFF means a null buffer, a length query. The largest real capacity is
// therefore 0xFFFE.
constexpr std::uint16_t kNoBuffer = 0xFFFF;

// SKF_FUZZ_AMPLE_BUFFERS set: every caller buffer holds 64 KiB whatever
// length it states and a success may report more than was stated, so that
// a run reaches past exports that do not yet treat the stated length as
// the capacity.
bool g_ampleBuffers = false;

// A caller's output buffer and its stated length: capacity from the input
// (0: 4 KiB, 0xFFFF: no buffer, a length query), guard bytes behind it.
class OutBuffer {
 public:
  // Members are initialized in declaration order, so capacity_ may use none_, and bytes_ and
  // length_ may use capacity_; reordering the fields would break this. For example, 0 gives a
  // capacity of 4096, a 4112-byte vector and a stated length of 4096, while 0xFFFF gives capacity
  // 0, 16 guard bytes and length 0.
  explicit OutBuffer(std::uint16_t capacity)
      : none_(capacity == kNoBuffer),
        capacity_(none_ ? 0 : capacity == 0 ? 4096 : capacity),
        bytes_((g_ampleBuffers ? 65536 : capacity_) + 16, kGuard),
        length_(static_cast<ULONG>(capacity_)) {}
  // Null only for a length query. Otherwise it points at storage of at least capacity plus 16
  // bytes.
  BYTE* data() { return none_ ? nullptr : bytes_.data(); }
  char* text() { return reinterpret_cast<char*>(data()); }
  // Holds the capacity on the way in and whatever length the export reports on the way out.
  ULONG* length() { return &length_; }
  // Nothing written past the capacity; a success fits it.
  void Check(ULONG rv) const {
    // The guard region starts at the capacity, or at 64 KiB in ample mode, so ample mode tolerates
    // writes past the stated length up to 64 KiB.
    const std::size_t end = g_ampleBuffers ? 65536 : capacity_;
    // Guards are checked whatever the export returned, so a failing call must not scribble either.
    if (std::any_of(bytes_.begin() + static_cast<std::ptrdiff_t>(end), bytes_.end(),
                    [](BYTE b) { return b != kGuard; }))
      abort();
    // A length query is exempt because the export then reports the size it needs. For example,
    // capacity 16 with SAR_OK and a reported length of 20 aborts.
    if (rv == SAR_OK && !none_ && !g_ampleBuffers && length_ > capacity_) abort();
  }

 private:
  bool none_;
  std::size_t capacity_;
  std::vector<BYTE> bytes_;
  ULONG length_;
};

// Holds the scenario reader and the handles handed out so far, one list per kind with the newest
// last. Keep adds to a list, Forget removes from it, and CloseAll walks every list at the end.
struct Run {
  fuzzinput::Reader in;
  std::vector<HANDLE> devs, apps, containers, keys, hashes, macs, agreements;

  // A handle of the kind: 0 the newest, 0xFE none, 0xFF one never handed out.
  HANDLE Pick(const std::vector<HANDLE>& from) {
    // With a list [a, b, c], byte 0 gives c, 1 gives b, and 4 gives b (4 % 3 = 1). 0xFE is tested
    // first, so it yields null even when the list is empty.
    const std::uint8_t b = in.U8();
    if (b == 0xFE) return nullptr;
    // An empty list turns every byte except 0xFE into a fake handle 0x1000 + b. For example, 0x05
    // gives 0x1005, which never appears in any list.
    if (b == 0xFF || from.empty()) return reinterpret_cast<HANDLE>(std::uintptr_t{0x1000} + b);
    return from[from.size() - 1 - b % from.size()];
  }
  HANDLE Dev() { return Pick(devs); }
  HANDLE App() { return Pick(apps); }
  HANDLE Container() { return Pick(containers); }
  HANDLE Key() { return Pick(keys); }

  // A NUL-terminated text: its length byte, 0 for `usual`.
  std::string Text(const char* usual) {
    // An empty read falls back to the usual text. data() of a std::string is NUL-terminated, so
    // each export gets a C string, and a NUL byte inside the input cuts the name short for the
    // callee.
    const auto b = in.Bytes8();
    return b.empty() ? std::string(usual) : std::string(b.begin(), b.end());
  }
  // Data: its length (2 bytes); 0 for 32 bytes of 0x11.
  std::vector<BYTE> Data() {
    const auto b = in.Bytes16();
    // This path never passes empty data: a zero length becomes 32 bytes of 0x11.
    return b.empty() ? std::vector<BYTE>(32, 0x11) : std::vector<BYTE>(b.begin(), b.end());
  }
  ULONG Value(ULONG usual) {
    // A zero read maps to the usual value, so 0 itself can never be passed through Value.
    const ULONG v = in.U32();
    return v == 0 ? usual : v;
  }
  // Zero-initializes the record and then copies the bytes Take returns over its start. Any bytes
  // it does not return stay zero.
  template <typename T>
  T Record() {
    T t{};
    const auto b = in.Take(sizeof(T));
    std::memcpy(&t, b.data(), b.size());
    return t;
  }
  // A cipher blob of 164 + CipherLen bytes, CipherLen from the input.
  std::vector<BYTE> CipherBlob() {
    // The blob always holds at least one cipher byte, so even n = 0 yields header length + 1
    // bytes.
    const std::uint16_t n = in.U16();
    std::vector<BYTE> blob(ECCCIPHERBLOB_HEADER_LEN + std::max<std::size_t>(n, 1), 0);
    const auto b = in.Take(blob.size());
    std::copy(b.begin(), b.end(), blob.begin());
    const ULONG len = n;
    // CipherLen is written after the input bytes are copied, so it always states exactly n and
    // cannot claim more than the blob holds. For example, n = 100 gives header + 100 bytes with
    // CipherLen 100.
    std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), &len, sizeof len);
    return blob;
  }
  void Keep(std::vector<HANDLE>& into, ULONG rv, HANDLE h) {
    // A success that leaves the handle null is not tracked, so later picks and CloseAll never see
    // it.
    if (rv == SAR_OK && h != nullptr) into.push_back(h);
  }
  void Forget(std::vector<HANDLE>& from, ULONG rv, HANDLE h) {
    // Removes every copy of h, and only on success. A failed close leaves the handle listed so
    // CloseAll tries again, and fake handles are in no list, so removing them changes nothing.
    if (rv == SAR_OK) from.erase(std::remove(from.begin(), from.end(), h), from.end());
  }
};

// These are the usual names and PINs, used whenever the input gives an empty text.
constexpr char kApp[] = "VELK_APP";
constexpr char kContainer[] = "VELK_DEMO";
constexpr char kFile[] = "demo.txt";
constexpr char kUserPin[] = "12345678";
constexpr char kAdminPin[] = "88888888";

using Op = void (*)(Run&);

// Every export, in a fixed order (make_corpus.py names them in the same).
const Op kOps[] = {
    // 0 devices
    [](Run& r) {
      // The low bit alone sets the present-only flag.
      const BOOL present = r.in.U8() & 1;
      OutBuffer out(r.in.U16());
      out.Check(SKF_EnumDev(present, out.text(), out.length()));
    },
    [](Run& r) {
      // An empty name falls back to the fake PC/SC reader's own name, so the connection can
      // succeed.
      std::string name = r.Text(fakepcsc::kReader.data());
      DEVHANDLE dev = nullptr;
      // Byte 0xFF passes a null out-pointer. dev then stays null and Keep ignores it.
      const ULONG rv = SKF_ConnectDev(name.data(), (r.in.U8() == 0xFF) ? nullptr : &dev);
      r.Keep(r.devs, rv, dev);
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      // The handle is dropped from the list only if the disconnect succeeded.
      r.Forget(r.devs, SKF_DisConnectDev(dev), dev);
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      std::vector<BYTE> command = r.Data();
      OutBuffer out(r.in.U16());
      out.Check(SKF_Transmit(dev, command.data(), static_cast<ULONG>(command.size()), out.data(), out.length()));
    },
    [](Run& r) {
      std::string name = r.Text(fakepcsc::kReader.data());
      ULONG state = 0;
      // The result is ignored because the call writes into no caller buffer that could be checked.
      SKF_GetDevState(name.data(), &state);
    },
    [](Run& r) {
      // The readers each listing of the wait sees (a byte each, see
      // fakepcsc::ScriptReaders); none: a cancel before the wait. A script
      // that runs out cancels the wait, so it always ends.
      OutBuffer out(r.in.U16());
      // The buffer length is read before the script, which fixes where these bytes sit in a
      // scenario.
      const auto script = r.in.Bytes8();
      ULONG event = 0;
      if (script.empty()) {
        SKF_CancelWaitForDevEvent();
        // The buffer is checked even on this path, since a cancelled wait must not overrun it
        // either.
        out.Check(SKF_WaitForDevEvent(out.text(), out.length(), &event));
        return;
      }
      fakepcsc::ScriptReaders(script, [] { SKF_CancelWaitForDevEvent(); });
      const ULONG rv = SKF_WaitForDevEvent(out.text(), out.length(), &event);
      // Clears the script and its cancel callback, so later waits and listings in the same run do
      // not use them.
      fakepcsc::ScriptReaders({}, nullptr);
      // The check runs only after the reset, so an abort never leaves a script installed.
      out.Check(rv);
      if (rv == SAR_OK) {
        // Inserted or removed, and the name is one of the token readers.
        const std::string name(out.text());
        // Any other event code, or any other reader name, aborts the run on success.
        if ((event != 1 && event != 2) ||
            (name != fakepcsc::kReader && name != "QMX CCID KEY 0 01 00"))
          abort();
      }
    },
    [](Run&) { SKF_CancelWaitForDevEvent(); },
    [](Run& r) {
      HANDLE dev = r.Dev();
      DEVINFO info;
      // Byte 0xFF passes a null info pointer.
      SKF_GetDevInfo(dev, (r.in.U8() == 0xFF) ? nullptr : &info);
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      std::string label = r.Text("TOKENSIM");
      SKF_SetLabel(dev, label.data());
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      // The timeout is the byte mod 20, so it ranges from 0 to 19; for example, 45 gives 5.
      SKF_LockDev(dev, r.in.U8() % 20);
    },
    [](Run& r) { SKF_UnlockDev(r.Dev()); },
    [](Run& r) {
      HANDLE dev = r.Dev();
      std::vector<BYTE> auth = r.Data();
      SKF_DevAuth(dev, auth.data(), static_cast<ULONG>(auth.size()));
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      std::vector<BYTE> key = r.Data();
      SKF_ChangeDevAuthKey(dev, key.data(), static_cast<ULONG>(key.size()));
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      const std::uint16_t n = r.in.U16();
      // The export is asked for n bytes, and the 16 bytes after them must keep the guard. With n =
      // 0, all 16 must be untouched.
      std::vector<BYTE> random(n + 16, kGuard);
      SKF_GenRandom(dev, random.data(), n);
      if (std::any_of(random.begin() + n, random.end(), [](BYTE b) { return b != kGuard; })) abort();
    },
    [](Run& r) {
      // The same kind selects both the list the handle is picked from and the list it is forgotten
      // from. For example, 6 % 4 = 2 closes a MAC handle.
      const std::uint8_t kind = r.in.U8() % 4;
      std::vector<HANDLE>& from = kind == 0 ? r.keys : kind == 1 ? r.hashes : kind == 2 ? r.macs : r.agreements;
      HANDLE h = r.Pick(from);
      r.Forget(from, SKF_CloseHandle(h), h);
    },
    // 15 PINs
    [](Run& r) {
      HANDLE app = r.App();
      // The low bit chooses admin; the default PIN then matches the chosen type.
      const ULONG type = r.in.U8() & 1 ? ADMIN_TYPE : USER_TYPE;
      std::string pin = r.Text(type == ADMIN_TYPE ? kAdminPin : kUserPin);
      ULONG retries = 0;
      SKF_VerifyPIN(app, type, pin.data(), &retries);
    },
    [](Run& r) {
      HANDLE app = r.App();
      const ULONG type = r.in.U8() & 1 ? ADMIN_TYPE : USER_TYPE;
      std::string old = r.Text(type == ADMIN_TYPE ? kAdminPin : kUserPin);
      // With both texts empty, the PIN is changed to itself, so the usual PIN stays the same for
      // later default verifies.
      std::string pin = r.Text(type == ADMIN_TYPE ? kAdminPin : kUserPin);
      ULONG retries = 0;
      SKF_ChangePIN(app, type, old.data(), pin.data(), &retries);
    },
    [](Run& r) {
      HANDLE app = r.App();
      std::string admin = r.Text(kAdminPin);
      std::string user = r.Text(kUserPin);
      ULONG retries = 0;
      SKF_UnblockPIN(app, admin.data(), user.data(), &retries);
    },
    [](Run& r) {
      HANDLE app = r.App();
      ULONG max = 0, remain = 0;
      BOOL isDefault = 0;
      // The low bit is passed straight through as the PIN type argument.
      SKF_GetPINInfo(app, r.in.U8() & 1, &max, &remain, &isDefault);
    },
    [](Run& r) { SKF_ClearSecureState(r.App()); },
    // 20 applications
    [](Run& r) {
      HANDLE dev = r.Dev();
      std::string name = r.Text(kApp);
      std::string admin = r.Text(kAdminPin);
      std::string user = r.Text(kUserPin);
      HANDLE app = nullptr;
      // The three Value reads are the admin retry count, the user retry count and the
      // file-creation rights, all evaluated inside one call's arguments. C++ leaves that order
      // unspecified, so which input bytes feed which argument follows the compiler.
      const ULONG rv = SKF_CreateApplication(dev, name.data(), admin.data(), r.Value(10), user.data(), r.Value(10),
                                             r.Value(0xFF), &app);
      r.Keep(r.apps, rv, app);
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      OutBuffer out(r.in.U16());
      out.Check(SKF_EnumApplication(dev, out.text(), out.length()));
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      std::string name = r.Text(kApp);
      SKF_DeleteApplication(dev, name.data());
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      std::string name = r.Text(kApp);
      HANDLE app = nullptr;
      // An opened application joins the same list as created ones, so later ops pick either kind
      // alike.
      r.Keep(r.apps, SKF_OpenApplication(dev, name.data(), &app), app);
    },
    [](Run& r) {
      HANDLE app = r.App();
      r.Forget(r.apps, SKF_CloseApplication(app), app);
    },
    // 25 files
    [](Run& r) {
      HANDLE app = r.App();
      std::string name = r.Text(kFile);
      // The default size of 64 matches ReadFile's default read size. Three Value reads share one
      // call here, so their evaluation order is unspecified.
      SKF_CreateFile(app, name.data(), r.Value(64), r.Value(0xFF), r.Value(0xFF));
    },
    [](Run& r) {
      HANDLE app = r.App();
      std::string name = r.Text(kFile);
      SKF_DeleteFile(app, name.data());
    },
    [](Run& r) {
      HANDLE app = r.App();
      OutBuffer out(r.in.U16());
      out.Check(SKF_EnumFiles(app, out.text(), out.length()));
    },
    [](Run& r) {
      HANDLE app = r.App();
      std::string name = r.Text(kFile);
      FILEATTRIBUTE info;
      SKF_GetFileInfo(app, name.data(), &info);
    },
    [](Run& r) {
      HANDLE app = r.App();
      std::string name = r.Text(kFile);
      // The offset comes from two bytes, giving 0 to 65535, and is read before the size and the
      // buffer length.
      const ULONG offset = r.in.U16();
      const ULONG size = r.Value(64);
      OutBuffer out(r.in.U16());
      out.Check(SKF_ReadFile(app, name.data(), offset, size, out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE app = r.App();
      std::string name = r.Text(kFile);
      // The offset is read before the data, matching ReadFile's layout of name first, then offset.
      const ULONG offset = r.in.U16();
      std::vector<BYTE> data = r.Data();
      SKF_WriteFile(app, name.data(), offset, data.data(), static_cast<ULONG>(data.size()));
    },
    // 31 containers and certificates
    [](Run& r) {
      HANDLE app = r.App();
      std::string name = r.Text(kContainer);
      HANDLE c = nullptr;
      // The container handle is kept only if the create succeeded and returned a non-null handle.
      r.Keep(r.containers, SKF_CreateContainer(app, name.data(), &c), c);
    },
    [](Run& r) {
      HANDLE app = r.App();
      std::string name = r.Text(kContainer);
      SKF_DeleteContainer(app, name.data());
    },
    [](Run& r) {
      HANDLE app = r.App();
      std::string name = r.Text(kContainer);
      HANDLE c = nullptr;
      r.Keep(r.containers, SKF_OpenContainer(app, name.data(), &c), c);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      r.Forget(r.containers, SKF_CloseContainer(c), c);
    },
    [](Run& r) {
      HANDLE app = r.App();
      OutBuffer out(r.in.U16());
      out.Check(SKF_EnumContainer(app, out.text(), out.length()));
    },
    [](Run& r) {
      ULONG type = 0;
      SKF_GetContainerType(r.Container(), &type);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      std::vector<BYTE> info(4096 + 16, kGuard);
      SKF_GetContainerInfo(c, info.data());
    },
    [](Run& r) {
      HANDLE c = r.Container();
      // The low bit chooses the signing certificate over the encryption one.
      const BOOL sign = r.in.U8() & 1;
      std::vector<BYTE> cert = r.Data();
      SKF_ImportCertificate(c, sign, cert.data(), static_cast<ULONG>(cert.size()));
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const BOOL sign = r.in.U8() & 1;
      OutBuffer out(r.in.U16());
      out.Check(SKF_ExportCertificate(c, sign, out.data(), out.length()));
    },
    // 40 SM2
    [](Run& r) {
      HANDLE c = r.Container();
      ECCPUBLICKEYBLOB pub;
      // The algorithm defaults to SGD_SM2_1 when the input gives 0.
      SKF_GenECCKeyPair(c, r.Value(SGD_SM2_1), &pub);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      ECCPUBLICKEYBLOB pub;
      SKF_GenECCKeyPairEx(c, r.Value(SGD_SM2_1), r.Value(1), &pub);
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      ECCPUBLICKEYBLOB pub;
      ECCPRIVATEKEYBLOB pri;
      SKF_GenExtECCKey(dev, r.Value(SGD_SM2_1), &pub, &pri);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const std::uint16_t n = r.in.U16();
      // The blob is sized up to the first cipher byte inside the envelope, plus max(n, 1) bytes.
      // As in CipherBlob, CipherLen is overwritten with n after the copy, so it never exceeds what
      // the buffer holds.
      std::vector<BYTE> blob(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher) + std::max<std::size_t>(n, 1), 0);
      const auto b = r.in.Take(blob.size());
      std::copy(b.begin(), b.end(), blob.begin());
      const ULONG len = n;
      std::memcpy(blob.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.CipherLen), &len, sizeof len);
      SKF_ImportECCKeyPair(c, reinterpret_cast<PENVELOPEDKEYBLOB>(blob.data()));
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const ULONG spec = r.Value(1);
      // spec is read in its own statement, but the two Record reads share one call's arguments, so
      // which record comes first in the input is unspecified.
      SKF_ImportECCKeyPairEx(c, spec, r.Record<ECCPUBLICKEYBLOB>(), r.Record<ECCPRIVATEKEYBLOB>());
    },
    [](Run& r) {
      HANDLE c = r.Container();
      std::vector<BYTE> data = r.Data();
      ECCSIGNATUREBLOB sig;
      SKF_ECCSignData(c, data.data(), static_cast<ULONG>(data.size()), &sig);
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      ECCPUBLICKEYBLOB pub = r.Record<ECCPUBLICKEYBLOB>();
      std::vector<BYTE> data = r.Data();
      ECCSIGNATUREBLOB sig = r.Record<ECCSIGNATUREBLOB>();
      SKF_ECCVerify(dev, &pub, data.data(), static_cast<ULONG>(data.size()), &sig);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const ULONG alg = r.Value(SGD_SM4_ECB);
      ECCPUBLICKEYBLOB pub = r.Record<ECCPUBLICKEYBLOB>();
      // The buffer has room for the header, 64 cipher bytes and 16 guard bytes.
      std::vector<BYTE> blob(ECCCIPHERBLOB_HEADER_LEN + 64 + 16, kGuard);
      HANDLE key = nullptr;
      // A session key exported here joins the key list, so the cipher and MAC ops can use it.
      r.Keep(r.keys, SKF_ECCExportSessionKey(c, alg, &pub, reinterpret_cast<PECCCIPHERBLOB>(blob.data()), &key), key);
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      ECCPUBLICKEYBLOB pub = r.Record<ECCPUBLICKEYBLOB>();
      std::vector<BYTE> plain = r.Data();
      // The cipher area is sized to the plaintext plus 16 extra bytes.
      std::vector<BYTE> blob(ECCCIPHERBLOB_HEADER_LEN + plain.size() + 16, kGuard);
      SKF_ExtECCEncrypt(dev, &pub, plain.data(), static_cast<ULONG>(plain.size()),
                        reinterpret_cast<PECCCIPHERBLOB>(blob.data()));
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      ECCPRIVATEKEYBLOB pri = r.Record<ECCPRIVATEKEYBLOB>();
      std::vector<BYTE> blob = r.CipherBlob();
      OutBuffer out(r.in.U16());
      out.Check(SKF_ExtECCDecrypt(dev, &pri, reinterpret_cast<PECCCIPHERBLOB>(blob.data()), out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE c = r.Container();
      // The key spec defaults to 2 when the input gives 0.
      const ULONG spec = r.Value(2);
      std::vector<BYTE> blob = r.CipherBlob();
      OutBuffer out(r.in.U16());
      out.Check(SKF_IntECCDecrypt(c, spec, reinterpret_cast<PECCCIPHERBLOB>(blob.data()), out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      ECCPRIVATEKEYBLOB pri = r.Record<ECCPRIVATEKEYBLOB>();
      std::vector<BYTE> data = r.Data();
      ECCSIGNATUREBLOB sig;
      SKF_ExtECCSign(dev, &pri, data.data(), static_cast<ULONG>(data.size()), &sig);
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      ECCPUBLICKEYBLOB pub = r.Record<ECCPUBLICKEYBLOB>();
      std::vector<BYTE> data = r.Data();
      ECCSIGNATUREBLOB sig = r.Record<ECCSIGNATUREBLOB>();
      SKF_ExtECCVerify(dev, &pub, data.data(), static_cast<ULONG>(data.size()), &sig);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const ULONG alg = r.Value(SGD_SM4_ECB);
      ECCPUBLICKEYBLOB temp;
      std::vector<BYTE> id = r.Data();
      HANDLE agreement = nullptr;
      r.Keep(r.agreements,
             SKF_GenerateAgreementDataWithECC(c, alg, &temp, id.data(), static_cast<ULONG>(id.size()), &agreement),
             agreement);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const ULONG alg = r.Value(SGD_SM4_ECB);
      ECCPUBLICKEYBLOB sponsor = r.Record<ECCPUBLICKEYBLOB>();
      ECCPUBLICKEYBLOB sponsorTemp = r.Record<ECCPUBLICKEYBLOB>();
      ECCPUBLICKEYBLOB temp;
      std::vector<BYTE> id = r.Data();
      std::vector<BYTE> sponsorId = r.Data();
      HANDLE key = nullptr;
      r.Keep(r.keys,
             SKF_GenerateAgreementDataAndKeyWithECC(c, alg, &sponsor, &sponsorTemp, &temp, id.data(),
                                                    static_cast<ULONG>(id.size()), sponsorId.data(),
                                                    static_cast<ULONG>(sponsorId.size()), &key),
             key);
    },
    [](Run& r) {
      // The agreement stays listed after use; only a close (op 14 with kind 3) or CloseAll removes
      // it.
      HANDLE agreement = r.Pick(r.agreements);
      ECCPUBLICKEYBLOB pub = r.Record<ECCPUBLICKEYBLOB>();
      ECCPUBLICKEYBLOB temp = r.Record<ECCPUBLICKEYBLOB>();
      std::vector<BYTE> id = r.Data();
      HANDLE key = nullptr;
      const ULONG rv = SKF_GenerateKeyWithECC(agreement, &pub, &temp, id.data(), static_cast<ULONG>(id.size()), &key);
      r.Keep(r.keys, rv, key);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const BOOL sign = r.in.U8() & 1;
      OutBuffer out(r.in.U16());
      out.Check(SKF_ExportPublicKey(c, sign, out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const BOOL sign = r.in.U8() & 1;
      OutBuffer out(r.in.U16());
      out.Check(SKF_ExportPublicKeyEx(c, sign, out.data(), out.length()));
    },
    // 58 RSA
    [](Run& r) {
      HANDLE c = r.Container();
      RSAPUBLICKEYBLOB pub;
      // The key length defaults to 1024 bits.
      SKF_GenRSAKeyPair(c, r.Value(1024), &pub);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      RSAPUBLICKEYBLOBEX pub;
      SKF_GenRSAKeyPairEx(c, r.Value(1024), r.Value(1), &pub);
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      RSAPRIVATEKEYBLOBEX pri;
      SKF_GenExtRSAKey(dev, r.Value(1024), &pri);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const ULONG alg = r.Value(SGD_SM4_ECB);
      std::vector<BYTE> wrapped = r.Data();
      std::vector<BYTE> encrypted = r.Data();
      SKF_ImportRSAKeyPair(c, alg, wrapped.data(), static_cast<ULONG>(wrapped.size()), encrypted.data(),
                           static_cast<ULONG>(encrypted.size()));
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const ULONG spec = r.Value(1);
      SKF_ImportRSAKeyPairEx(c, spec, r.Record<RSAPRIVATEKEYBLOBEX>());
    },
    [](Run& r) {
      HANDLE c = r.Container();
      std::vector<BYTE> data = r.Data();
      OutBuffer out(r.in.U16());
      out.Check(SKF_RSASignData(c, data.data(), static_cast<ULONG>(data.size()), out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      RSAPUBLICKEYBLOB pub = r.Record<RSAPUBLICKEYBLOB>();
      std::vector<BYTE> data = r.Data();
      std::vector<BYTE> sig = r.Data();
      SKF_RSAVerify(dev, &pub, data.data(), static_cast<ULONG>(data.size()), sig.data(), static_cast<ULONG>(sig.size()));
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      RSAPUBLICKEYBLOBEX pub = r.Record<RSAPUBLICKEYBLOBEX>();
      std::vector<BYTE> data = r.Data();
      std::vector<BYTE> sig = r.Data();
      SKF_RSAVerifyEx(dev, &pub, data.data(), static_cast<ULONG>(data.size()), sig.data(), static_cast<ULONG>(sig.size()));
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const ULONG alg = r.Value(SGD_SM4_ECB);
      RSAPUBLICKEYBLOB pub = r.Record<RSAPUBLICKEYBLOB>();
      OutBuffer out(r.in.U16());
      HANDLE key = nullptr;
      const ULONG rv = SKF_RSAExportSessionKey(c, alg, &pub, out.data(), out.length(), &key);
      // The buffer is checked before the key is kept, so an overrun aborts even when a key was
      // returned.
      out.Check(rv);
      r.Keep(r.keys, rv, key);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const ULONG alg = r.Value(SGD_SM4_ECB);
      RSAPUBLICKEYBLOBEX pub = r.Record<RSAPUBLICKEYBLOBEX>();
      OutBuffer out(r.in.U16());
      HANDLE key = nullptr;
      const ULONG rv = SKF_RSAExportSessionKeyEx(c, alg, &pub, out.data(), out.length(), &key);
      out.Check(rv);
      r.Keep(r.keys, rv, key);
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      RSAPUBLICKEYBLOBEX pub = r.Record<RSAPUBLICKEYBLOBEX>();
      std::vector<BYTE> input = r.Data();
      OutBuffer out(r.in.U16());
      out.Check(SKF_ExtRSAPubKeyOperation(dev, &pub, input.data(), static_cast<ULONG>(input.size()), out.data(),
                                          out.length()));
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      RSAPRIVATEKEYBLOBEX pri = r.Record<RSAPRIVATEKEYBLOBEX>();
      std::vector<BYTE> input = r.Data();
      OutBuffer out(r.in.U16());
      out.Check(SKF_ExtRSAPriKeyOperation(dev, &pri, input.data(), static_cast<ULONG>(input.size()), out.data(),
                                          out.length()));
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const ULONG spec = r.Value(2);
      std::vector<BYTE> input = r.Data();
      OutBuffer out(r.in.U16());
      out.Check(SKF_IntRSAPriKeyOperation(c, spec, input.data(), static_cast<ULONG>(input.size()), out.data(),
                                          out.length()));
    },
    // 71 session keys and ciphers
    [](Run& r) {
      HANDLE dev = r.Dev();
      // The export reads as many bytes as the algorithm's key has: the
      // buffer holds the longest (triple DES, 24 bytes).
      std::vector<BYTE> key(24, 0x22);
      // Up to 16 input bytes cover the start of the key, and the remaining bytes keep 0x22. A
      // 16-byte SM4 key is thus fully from the input, while a 24-byte key always ends in eight
      // 0x22 bytes.
      const auto b = r.in.Take(16);
      std::copy(b.begin(), b.end(), key.begin());
      HANDLE h = nullptr;
      r.Keep(r.keys, SKF_SetSymmKey(dev, key.data(), r.Value(SGD_SM4_ECB), &h), h);
    },
    [](Run& r) {
      HANDLE c = r.Container();
      const ULONG alg = r.Value(SGD_SM4_ECB);
      std::vector<BYTE> wrapped = r.Data();
      HANDLE h = nullptr;
      r.Keep(r.keys, SKF_ImportSessionKey(c, alg, wrapped.data(), static_cast<ULONG>(wrapped.size()), &h), h);
    },
    [](Run& r) {
      HANDLE key = r.Key();
      // The cipher parameters come straight from the input as one record, with missing bytes zero.
      SKF_EncryptInit(key, r.Record<BLOCKCIPHERPARAM>());
    },
    [](Run& r) {
      HANDLE key = r.Key();
      std::vector<BYTE> data = r.Data();
      OutBuffer out(r.in.U16());
      out.Check(SKF_Encrypt(key, data.data(), static_cast<ULONG>(data.size()), out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE key = r.Key();
      std::vector<BYTE> data = r.Data();
      OutBuffer out(r.in.U16());
      out.Check(SKF_EncryptUpdate(key, data.data(), static_cast<ULONG>(data.size()), out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE key = r.Key();
      OutBuffer out(r.in.U16());
      out.Check(SKF_EncryptFinal(key, out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE key = r.Key();
      SKF_DecryptInit(key, r.Record<BLOCKCIPHERPARAM>());
    },
    [](Run& r) {
      HANDLE key = r.Key();
      std::vector<BYTE> data = r.Data();
      OutBuffer out(r.in.U16());
      out.Check(SKF_Decrypt(key, data.data(), static_cast<ULONG>(data.size()), out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE key = r.Key();
      std::vector<BYTE> data = r.Data();
      OutBuffer out(r.in.U16());
      out.Check(SKF_DecryptUpdate(key, data.data(), static_cast<ULONG>(data.size()), out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE key = r.Key();
      OutBuffer out(r.in.U16());
      out.Check(SKF_DecryptFinal(key, out.data(), out.length()));
    },
    // 81 digests
    [](Run& r) {
      HANDLE dev = r.Dev();
      const ULONG alg = r.Value(SGD_SM3);
      const std::uint8_t flags = r.in.U8();
      ECCPUBLICKEYBLOB pub = r.Record<ECCPUBLICKEYBLOB>();
      std::vector<BYTE> id = r.Data();
      HANDLE hash = nullptr;
      // The public key and ID are read whichever bit is set, so the scenario layout stays the same
      // for both branches. Only a set low bit passes them to the export.
      const ULONG rv = (flags & 1) ? SKF_DigestInit(dev, alg, &pub, id.data(), static_cast<ULONG>(id.size()), &hash)
                                   : SKF_DigestInit(dev, alg, nullptr, nullptr, 0, &hash);
      r.Keep(r.hashes, rv, hash);
    },
    [](Run& r) {
      // Digest, Update and Final all pick from the hash list, so an Init must come first for them
      // to get a real handle.
      HANDLE hash = r.Pick(r.hashes);
      std::vector<BYTE> data = r.Data();
      OutBuffer out(r.in.U16());
      out.Check(SKF_Digest(hash, data.data(), static_cast<ULONG>(data.size()), out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE hash = r.Pick(r.hashes);
      std::vector<BYTE> data = r.Data();
      SKF_DigestUpdate(hash, data.data(), static_cast<ULONG>(data.size()));
    },
    [](Run& r) {
      HANDLE hash = r.Pick(r.hashes);
      OutBuffer out(r.in.U16());
      out.Check(SKF_DigestFinal(hash, out.data(), out.length()));
    },
    // 85 MACs
    [](Run& r) {
      HANDLE key = r.Key();
      BLOCKCIPHERPARAM param = r.Record<BLOCKCIPHERPARAM>();
      HANDLE mac = nullptr;
      // MacInit takes a key handle and adds the new MAC handle to its own list.
      r.Keep(r.macs, SKF_MacInit(key, &param, &mac), mac);
    },
    [](Run& r) {
      HANDLE mac = r.Pick(r.macs);
      std::vector<BYTE> data = r.Data();
      OutBuffer out(r.in.U16());
      out.Check(SKF_Mac(mac, data.data(), static_cast<ULONG>(data.size()), out.data(), out.length()));
    },
    [](Run& r) {
      HANDLE mac = r.Pick(r.macs);
      std::vector<BYTE> data = r.Data();
      SKF_MacUpdate(mac, data.data(), static_cast<ULONG>(data.size()));
    },
    [](Run& r) {
      HANDLE mac = r.Pick(r.macs);
      OutBuffer out(r.in.U16());
      out.Check(SKF_MacFinal(mac, out.data(), out.length()));
    },
    // 89 seal data
    [](Run& r) {
      HANDLE dev = r.Dev();
      const ULONG offset = r.in.U16();
      OutBuffer out(r.in.U16());
      // The length pointer precedes the data buffer, matching this export's parameter order.
      out.Check(SKF_ReadSealData(dev, offset, out.length(), out.data()));
    },
    [](Run& r) {
      HANDLE dev = r.Dev();
      const ULONG offset = r.in.U16();
      std::vector<BYTE> data = r.Data();
      // The length precedes the data here as well.
      SKF_WriteSealData(dev, offset, static_cast<ULONG>(data.size()), data.data());
    },
};

// Closes what the scenario left open, innermost first.
void CloseAll(Run& r) {
  // MACs, hashes, keys and agreements are closed first, then containers, applications and devices,
  // with each results ignored. The lists are left as they are, since the Run ends here.
  for (auto* handles : {&r.macs, &r.hashes, &r.keys, &r.agreements}) {
    for (HANDLE h : *handles) SKF_CloseHandle(h);
  }
  for (HANDLE c : r.containers) SKF_CloseContainer(c);
  for (HANDLE a : r.apps) SKF_CloseApplication(a);
  for (HANDLE d : r.devs) {
    // Unlocking before each disconnect covers devices that op 9 locked.
    SKF_UnlockDev(d);
    SKF_DisConnectDev(d);
  }
}

// Seed recording (make_corpus.py): with SKF_FUZZ_RECORD_CARD naming a card
// state file and SKF_FUZZ_RECORD_OUT a folder, each input's scenario runs
// against that card, and the scenario with the card's real answers is
// written to the folder, named by the FNV-1a hash of the scenario (16 hex
// digits). The card starts from its file for every input.
std::optional<tokensim::Card> g_recordCard;
// Non-empty only when both recording variables are set; TestOneInput checks it to decide whether
// to record.
std::string g_recordOut;

void StartRecording() {
  // Reloaded for every input, so each scenario starts from the card file. A load failure aborts at
  // once.
  g_recordCard = tokensim::Card::load(std::getenv("SKF_FUZZ_RECORD_CARD"));
  if (!g_recordCard) abort();
  // Installed after fakepcsc::Start, so the card's answers take the place of those in the input.
  fakepcsc::AnswerWith([](std::span<const std::uint8_t> command) { return g_recordCard->process(command); });
}

void WriteRecording(std::span<const std::uint8_t> scenario) {
  const auto& answers = fakepcsc::Recorded();
  std::uint64_t hash = 0xcbf29ce484222325u;
  // Applies FNV-1a with the 64-bit offset basis and prime. An empty scenario keeps the basis and
  // is named cbf29ce484222325.
  for (const std::uint8_t b : scenario) hash = (hash ^ b) * 0x100000001b3u;
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  std::ofstream out(g_recordOut + "/" + name, std::ios::binary);
  // Writes the scenario length as two big-endian bytes, the layout LLVMFuzzerTestOneInput reads.
  // It cannot overflow, because the scenario itself came from a 16-bit length.
  const char length[] = {static_cast<char>(scenario.size() >> 8), static_cast<char>(scenario.size())};
  out.write(length, 2);
  out.write(reinterpret_cast<const char*>(scenario.data()), static_cast<std::streamsize>(scenario.size()));
  // The answers follow the scenario, so the file reads back as an ordinary input.
  out.write(reinterpret_cast<const char*>(answers.data()), static_cast<std::streamsize>(answers.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  // Presence is all that counts; any value, even an empty one, turns on ample buffers.
  g_ampleBuffers = std::getenv("SKF_FUZZ_AMPLE_BUFFERS") != nullptr;
  // Both variables are needed. With only one set, nothing is recorded.
  if (std::getenv("SKF_FUZZ_RECORD_CARD") != nullptr && std::getenv("SKF_FUZZ_RECORD_OUT") != nullptr) {
    g_recordOut = std::getenv("SKF_FUZZ_RECORD_OUT");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  fuzzinput::Reader input({data, size});
  // The scenario comes first, and everything after it is the card answers handed to the fake PC/SC
  // layer.
  const auto scenario = input.Bytes16();
  fakepcsc::Start(input.Rest());
  if (!g_recordOut.empty()) StartRecording();
  // The initializers follow member order: the scenario reader, then seven empty handle lists.
  Run run{fuzzinput::Reader(scenario), {}, {}, {}, {}, {}, {}, {}};
  // At most 64 calls: long scenarios add little but time.
  for (int calls = 0; calls < 64; ++calls) {
    // The emptiness test runs on a copy, so run.in keeps its position for the op byte read next.
    fuzzinput::Reader probe = run.in;
    if (probe.Rest().empty()) break;
    // The op byte is taken mod the table size (91). For example, 100 gives 9, LockDev, and 0 gives
    // EnumDev.
    kOps[run.in.U8() % std::size(kOps)](run);
  }
  CloseAll(run);
  // Written only after CloseAll, so the recorded answers include those for the closing calls.
  if (g_recordCard) WriteRecording(scenario);
  // Every card connection the library made is closed again.
  if (fakepcsc::OpenCards() != 0) abort();
  return 0;
}
