// The device layer: every piece of work Halvex does on a USB token, each a
// short fixed sequence of SKF calls through the binding. Results are 0, an
// SKF result code, or the CK_RV / KIV_PIN_LOCKED values named below.
#pragma once

#include "key_records.h"
#include "skf/skf.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex {

// Fixed names and values of every token.
inline constexpr char kAppName[] = "VELK_APP";
inline constexpr char kStoreFile[] = "tokendb";
inline constexpr char kStorePendingFile[] = "tokendb.new";
inline constexpr uint32_t kStoreFileSize = 8192;
inline constexpr uint32_t kStoreReadBuffer = 8192;
inline constexpr uint32_t kStoreMaxDecompressed = 256000;
inline constexpr uint32_t kPinRetries = 15;
inline constexpr uint32_t kAppCreateFileRights = 0x10;
inline constexpr uint32_t kSm2SignAlgId = 0x20100;
inline constexpr uint32_t kEccCipherBlobLength = 676;
inline constexpr uint32_t kEccSignatureLength = 128;
inline constexpr size_t kPinBufferSize = 64;  // at most 63 characters and the NUL
// A failed PIN check or change that leaves no retry.
inline constexpr uint32_t KIV_PIN_LOCKED = 10000001;

// ---- settings (HKLM "SOFTWARE\VELK\Halvex", read at C_Initialize) -------
inline constexpr char kSettingsKey[] = "SOFTWARE\\VELK\\Halvex";
struct DeviceSettings {
  std::array<uint8_t, 16> devAuthKey;
  std::string defaultUserPin;
};
DeviceSettings defaultDeviceSettings();
// Reloads the settings; values missing or malformed keep their defaults.
void CII_LoadDeviceSettings();
DeviceSettings currentDeviceSettings();

// PIN text checks made before any card call: CKR_PIN_LEN_RANGE above 63
// bytes, CKR_PIN_INVALID with a NUL byte, else 0.
uint32_t CII_Kiv_CheckPinText(std::span<const uint8_t> pin);

// ---- devices and labels ---------------------------------------------------
uint32_t CII_Kiv_Initialize();
uint32_t CII_Kiv_GetDevNum(uint32_t* count);
// The names SKF_EnumDev lists, in its order.
uint32_t CII_Kiv_GetDevNames(std::vector<std::string>* names);
// Connects the n-th listed device (1-based); CKR_DEVICE_ERROR otherwise.
uint32_t CII_Kiv_GetDeviceHandle(DEVHANDLE* device, uint32_t n);
// Connects the device of that name; CKR_DEVICE_ERROR on failure.
uint32_t CII_Kiv_ConnectDevice(const std::string& name, DEVHANDLE* device);
uint32_t CII_Kiv_CloseDeviceHandle(DEVHANDLE device);
// Whether the card behind the connection was pulled, reset or replaced
// (SKF answers SAR_DEVICE_REMOVED); asks the card for its information.
bool CII_Kiv_DeviceRemoved(DEVHANDLE device);
uint32_t CII_Kiv_GetDevSerailNum(DEVHANDLE device, std::string* serial);
uint32_t CII_Kiv_GetUserLabel(DEVHANDLE device, std::string* label);
uint32_t CII_Kiv_SetUserLabel(DEVHANDLE device, std::span<const uint8_t> label);

// ---- erasing and creating the application ---------------------------------
uint32_t CII_Kiv_DevAuth(DEVHANDLE device);
uint32_t CII_Kiv_EraseDevice(DEVHANDLE device);
uint32_t CII_Kiv_CreateOSPin(DEVHANDLE device, std::span<const uint8_t> soPin);

// ---- PINs ------------------------------------------------------------------
enum PinType : uint32_t { kPinSo = 0, kPinUser = 1 };
uint32_t CII_Kiv_CheckPin(DEVHANDLE device, std::span<const uint8_t> pin, uint32_t pinType);
uint32_t CII_Kiv_ChangeUserPin(DEVHANDLE device, std::span<const uint8_t> oldPin,
                               std::span<const uint8_t> newPin);
uint32_t CII_Kiv_CreateUserPin(DEVHANDLE device, std::span<const uint8_t> newPin);
// Sets the user PIN with the SO PIN (SKF_UnblockPIN): no user-PIN try is
// spent, whatever the user PIN was.
uint32_t CII_Kiv_ResetUserPin(DEVHANDLE device, std::span<const uint8_t> soPin,
                              std::span<const uint8_t> newPin);
// The user PIN's retry counter: the tries it starts with and those left.
uint32_t CII_Kiv_GetUserPinRetries(DEVHANDLE device, uint32_t* maxRetries, uint32_t* remaining);
// Makes the card forget the PINs verified for the application.
uint32_t CII_Kiv_ClearSecureState(DEVHANDLE device);

// ---- the object store file -------------------------------------------------
uint32_t CII_Kiv_CreateFile(DEVHANDLE device);
// Writes `data` LZO1X-1-compressed as the whole content of "tokendb": the
// stream and a zero fill up to the file's created size, by way of
// "tokendb.new" so that a write cut short keeps the store before it.
// CKR_DEVICE_MEMORY when the store would not read back (longer than
// kStoreMaxDecompressed, or larger than the file once compressed).
uint32_t CII_Kiv_WriteData(DEVHANDLE device, std::span<const uint8_t> data);
// The decompressed store into `out` (empty when nothing is stored yet, or the
// file holds only zeros): the whole generation of "tokendb.new" when it
// holds one, else "tokendb". The fill after the stream's end marker is ignored.
// `storeFile`, when given, tells whether "tokendb" itself was found.
uint32_t CII_Kiv_ReadStore(DEVHANDLE device, std::vector<uint8_t>* out, bool* storeFile = nullptr);
// The same into a caller's buffer: an empty buffer asks for the length only;
// a buffer smaller than the store gives SAR_BUFFER_TOO_SMALL and the length.
uint32_t CII_Kiv_ReadData(DEVHANDLE device, std::span<uint8_t> buffer, uint32_t* length);
// What tells one state of a token's store and containers from another
// without reading them: the header "tokendb.new" keeps for the generation
// written last (its length and digest), the container list, this process's
// own container changes and the host-wide count of the changes every
// process made through Pemberx (a certificate or key put into a container
// that was already there changes neither the list nor the store).
struct TokenStamp {
  std::vector<uint8_t> storeHeader;
  std::vector<uint8_t> containerList;
  uint64_t localChanges = 0;
  uint64_t sharedChanges = 0;
  bool operator==(const TokenStamp&) const = default;
};
// The header alone, on an application opened for it; SAR_FAIL as below.
uint32_t CII_Kiv_ReadStoreHeader(DEVHANDLE device, std::vector<uint8_t>* header);
// Two commands on the open application, the counts read before them;
// SAR_FAIL when the store carries no such header (never written, or written
// without it): then only a full read tells.
uint32_t CII_Kiv_ReadTokenStamp(HAPPLICATION app, TokenStamp* stamp);

// LZO1X-1 into a worst-case-sized buffer: 0, or 5 when it fails.
uint32_t Kiv_CompressData(std::span<const uint8_t> data, std::vector<uint8_t>* out);
// LZO1X decompression that must use every input byte and give at most
// kStoreMaxDecompressed bytes: 0, or 5.
uint32_t Kiv_DecompressData(std::span<const uint8_t> data, std::vector<uint8_t>* out);

// ---- containers and keys ---------------------------------------------------
// An open container with the application it was opened in (the SKF
// container record refers to the application's); both close with it.
class ContainerHandle {
 public:
  ContainerHandle() = default;
  ~ContainerHandle() { close(); }
  ContainerHandle(ContainerHandle&& other) noexcept { *this = std::move(other); }
  ContainerHandle& operator=(ContainerHandle&& other) noexcept;
  ContainerHandle(const ContainerHandle&) = delete;
  ContainerHandle& operator=(const ContainerHandle&) = delete;
  HCONTAINER get() const { return container_; }
  void reset(HAPPLICATION app, HCONTAINER container);
  void close();

 private:
  HAPPLICATION app_ = nullptr;
  HCONTAINER container_ = nullptr;
};

// Opens (or creates) the container.
uint32_t CII_Kiv_OpenContainer(DEVHANDLE device, const std::string& name, ContainerHandle* container);
uint32_t CII_Kiv_CloseContainer(HCONTAINER container);
uint32_t CII_Kiv_GenRSAKey(HCONTAINER container, uint32_t bits, uint32_t keySpec,
                           RsaPublicKey* publicKey);
uint32_t CII_Kiv_GenECCKey(HCONTAINER container, uint32_t algId, uint32_t keySpec,
                           Sm2PublicKey* publicKey);
uint32_t CII_Kiv_GenExtRSAKey(DEVHANDLE device, uint32_t bits, RsaPrivateKey* privateKey);
uint32_t CII_Kiv_GenExtECCKey(DEVHANDLE device, Sm2PublicKey* publicKey,
                              Sm2PrivateKey* privateKey);
uint32_t CII_Kiv_GetRSAPubKey(HCONTAINER container, bool signing, RsaPublicKey* publicKey);
uint32_t CII_Kiv_GetECCPubKey(HCONTAINER container, bool signing, Sm2PublicKey* publicKey);

// Record conversions (bytes copied, never shifted).
void toRecord(const RSAPUBLICKEYBLOB& blob, RsaPublicKey* key);
void toRecord(const RSAPUBLICKEYBLOBEX& blob, RsaPublicKey* key);
void toBlob(const RsaPublicKey& key, RSAPUBLICKEYBLOBEX* blob);
void toRecord(const RSAPRIVATEKEYBLOBEX& blob, RsaPrivateKey* key);
void toRecord(const ECCPUBLICKEYBLOB& blob, Sm2PublicKey* key);
void toBlob(const Sm2PublicKey& key, ECCPUBLICKEYBLOB* blob);
void toRecord(const ECCPRIVATEKEYBLOB& blob, Sm2PrivateKey* key);

// ---- asymmetric operations -------------------------------------------------
// Outputs: `out` is the caller's buffer (its size the capacity), *outLength
// the bytes written. An output that does not fit gives SAR_BUFFER_TOO_SMALL.
// A PKCS #1 block that cannot be made or opened gives kRsaBlockInvalid.
inline constexpr uint32_t kRsaBlockInvalid = 5;
uint32_t CII_Kiv_RSAPublicDecrypt(DEVHANDLE device, std::span<const uint8_t> data,
                                  std::span<uint8_t> out, uint32_t* outLength, bool pad,
                                  const RsaPublicKey& key);
uint32_t CII_Kiv_RSAPrivateEncrypt(HCONTAINER container, uint32_t keySpec, uint32_t bits,
                                   std::span<const uint8_t> data, std::span<uint8_t> out,
                                   uint32_t* outLength, bool pad);
uint32_t CII_Kiv_RSAPrivateDecrypt(HCONTAINER container, uint32_t bits,
                                   std::span<const uint8_t> data, std::span<uint8_t> out,
                                   uint32_t* outLength, bool pad, uint32_t keySpec = 0);
uint32_t CII_Kiv_ECCPublicEncrypt(DEVHANDLE device, std::span<const uint8_t> data,
                                  const Sm2PublicKey& key, std::span<uint8_t> out,
                                  uint32_t* outLength);
uint32_t CII_Kiv_ECCPrivateDecrypt(HCONTAINER container, std::span<const uint8_t> cipherBlob,
                                   std::span<uint8_t> out, uint32_t* outLength,
                                   uint32_t keySpec = 0);
uint32_t CII_Kiv_ECCSignData(HCONTAINER container, std::span<const uint8_t> digest,
                             std::span<uint8_t> signature, uint32_t* signatureLength);
uint32_t CII_Kiv_ECCVerifyData(DEVHANDLE device, std::span<const uint8_t> data,
                               std::span<const uint8_t> signature, const Sm2PublicKey& key);

// ---- symmetric operations on the card (SM1, SM4) ---------------------------
uint32_t CII_Kiv_EncryptInit(DEVHANDLE device, std::span<const uint8_t> keyBytes, uint32_t algId,
                             std::span<const uint8_t> iv, uint32_t paddingType, HANDLE* key);
uint32_t CII_Kiv_EncryptUpdate(HANDLE key, std::span<const uint8_t> data, std::span<uint8_t> out,
                               uint32_t* outLength);
uint32_t CII_Kiv_DecryptInit(DEVHANDLE device, std::span<const uint8_t> keyBytes, uint32_t algId,
                             std::span<const uint8_t> iv, uint32_t paddingType, HANDLE* key);
uint32_t CII_Kiv_DecryptUpdate(HANDLE key, std::span<const uint8_t> data, std::span<uint8_t> out,
                               uint32_t* outLength);

}  // namespace halvex
