/*
 * Runs an update engine on a worker thread fed by a mutex-guarded message queue: Start launches
 * Run, CheckUpdate and DownUpdateFiles post messages, and Run handles them in order until a quit
 * message arrives. A check reads the configuration through CUpdateManager and stores the offered
 * file list in files_. A download fetches each listed file and its detached signature into the
 * download folder, and stores the folders for the copy. A copy authenticates every downloaded file
 * against its signature and then places it, unpacking zip packages by their own manifest. Every
 * step is reported through one callback, which is read under the lock but called outside it.
 */
#include "app/update/update_thread.h"

#include "app/update/update_manager.h"
#include "app/update/update_trust.h"
#include "files/file_replace.h"
#include "foundation/archive/zip_functions.h"
#include "foundation/support/folders.h"
#include "foundation/support/trace.h"
#include "foundation/support/unique_fd.h"
#include "http/http_get.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>
#include <memory>
#include <vector>

namespace tessmoor::update {
namespace {

constexpr const char* kStartTag = "CVELKUpdateThread::Start";
constexpr const char* kCheckTag = "CVELKUpdateThread::DoUpdateChecking";
constexpr const char* kDownTag = "CVELKUpdateThread::DoUpdateDowning";
constexpr const char* kCopyTag = "CVELKUpdateThread::DoCopyFiles";
constexpr const char* kPackageTag = "CVELKUpdateThread::UnzipAndCopyPackage";
constexpr const char* kManifest = "UpdateConfig.xml";
// The highest suffix tried for an unpack folder, so the names after the plain one run from "_0001"
// to "_9999".
constexpr int kMaxUnpackSuffix = 9999;


UniqueFd OpenForReading(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of any program that is started.
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

// The folders up to the file's own exist afterwards.
bool MakeSureFolderExist(const std::string& file) {
  // Everything before the last '/' is the folder, so "/d/u/a.dll" makes sure "/d/u" exists; a bare
  // name, or a name directly under "/", needs nothing.
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  if (!MakeSureFolderExists(file.substr(0, slash), 0755)) {
    KM_TRACE_ERROR(kCopyTag, "MakeSureDirectoryPathExists() failed!");
    return false;
  }
  return true;
}

// Names the file that is already open through procfs, so a library that only takes paths reads
// exactly the file behind fd.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The folder of a destination type, and whether it records the installer.
const std::u16string& DestinationFolder(int32_t type, const std::u16string& program,
                                        const std::u16string& windows,
                                        const std::u16string& temporary) {
  // An installer stays in the download folder, and every other type, a zip package included, maps
  // to the program folder.
  switch (type) {
    case INSTALL_WINDOWS_FOLDER: return windows;
    case INSTALL_INSTALLER: return temporary;
    default: return program;
  }
}

// Opens and authenticates a source file against its "<file>.sig"; an
// invalid descriptor when either fails.
UniqueFd OpenAuthenticated(const std::string& source, const char* tag) {
  // The descriptor returned is the one that was verified, so callers copy from this open file
  // rather than opening the path again.
  UniqueFd fd = OpenForReading(source);
  if (fd.get() < 0) {
    KM_TRACE_ERROR(tag, "Open %s failed! errno=%d", source.c_str(), errno);
    return UniqueFd();
  }
  const auto verdict = VerifyWithSignatureFile(fd.get(), source + ".sig");
  if (verdict != velk::signature::Verdict::Valid) {
    KM_TRACE_ERROR(tag, "Signature of %s: %s!", source.c_str(),
                   velk::signature::VerdictName(verdict));
    return UniqueFd();
  }
  return fd;
}

// Copies an authenticated file to folder + name, whole.
bool PlaceFile(int fd, const std::u16string& folder, const std::u16string& name, const char* tag) {
  // Folder and name are joined without a separator, so the folder must end in '/'.
  const std::string dest = ToUtf8(folder + name);
  if (!MakeSureFolderExist(dest)) return false;
  // Any non-zero code from ReplaceFile counts as a failure and is traced in hex.
  const int error = velk::files::ReplaceFile(fd, dest);
  if (error != 0) {
    KM_TRACE_ERROR(tag, "CopyFile() failed! ulError=0x%x", static_cast<unsigned>(error));
    return false;
  }
  return true;
}

// Writes a download to its file and reports the progress after each block.
class FileReceiver : public velk::http::Receiver {
 public:
  using Progress = std::function<uint32_t(uint64_t fileBytes, uint64_t length)>;
  // progress gets the bytes written so far and the declared length, and returns 0 to go on or a
  // result code that stops the transfer.
  FileReceiver(std::string path, Progress progress)
      : path_(std::move(path)), progress_(std::move(progress)) {}

  bool Begin(uint64_t length) override {
    length_ = length;
    // A declared length above kMaxDownloadSize is refused before any file is created, so neither
    // failure flag is set.
    if (length > kMaxDownloadSize) return false;
    // Truncating creation with mode 0600 replaces any earlier partial download, and O_NOFOLLOW
    // refuses a symbolic link at the target.
    fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd_.get() < 0) {
      createFailed_ = true;
      KM_TRACE_ERROR(kDownTag, "CreateFile() failed! ulError=0x%x", static_cast<unsigned>(errno));
      return false;
    }
    return true;
  }
  bool Block(std::span<const uint8_t> block) override {
    size_t done = 0;
    // A write may take only part of the block, so the loop resumes at done; a signal interruption
    // retries, and a zero return counts as a failure.
    while (done < block.size()) {
      const ssize_t n = ::write(fd_.get(), block.data() + done, block.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeFailed_ = true;
        KM_TRACE_ERROR(kDownTag, "WriteFile() failed! ulError=0x%x", static_cast<unsigned>(errno));
        return false;
      }
      done += static_cast<size_t>(n);
    }
    written_ += block.size();
    // Progress is reported once per whole block, and the answer is kept so that DownloadOne can
    // tell a cancel from a transfer error.
    answer_ = progress_(written_, length_);
    return answer_ == 0;
  }
  // Flushes the file to disk, and gives false when Begin never opened the file.
  bool Finish() { return fd_.get() >= 0 && ::fsync(fd_.get()) == 0; }

  uint32_t answer() const { return answer_; }
  bool createFailed() const { return createFailed_; }
  bool writeFailed() const { return writeFailed_; }

 private:
  std::string path_;
  Progress progress_;
  UniqueFd fd_;
  uint64_t length_ = 0;
  uint64_t written_ = 0;
  // The last progress answer; a non-zero value means the callback or cancel_ stopped the download.
  uint32_t answer_ = 0;
  bool createFailed_ = false;
  bool writeFailed_ = false;
};

// An installer is started by its caller: only its owner may run it.
std::u16string MakeRunnable(const std::u16string& path) {
  ::chmod(ToUtf8(path).c_str(), 0700);
  // Mode 0700 leaves read, write and execute to the owner alone, and the path is handed back for
  // the copy-done report.
  return path;
}

uint32_t Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  // The result is capped at 100 and is 0 for an unknown whole: 300 of 1200 bytes gives 25.
  return static_cast<uint32_t>(std::min<uint64_t>(100, part * 100 / whole));
}

}  // namespace

// Ends and joins a running worker through Stop before any member is destroyed.
CVELKUpdateThread::~CVELKUpdateThread() { Stop(); }

int CVELKUpdateThread::Start(std::u16string_view appFile, UpdateStepCallback callback, void* user) {
  KM_TRACE_BEGIN(kStartTag);
  // All three are required, and 0 means that nothing was stored or started.
  if (appFile.empty() || callback == nullptr || user == nullptr) {
    KM_TRACE_ERROR(kStartTag, "lpcsAppFile or lpCallback or lpCallArgs is NULL!");
    return 0;
  }
  {
    std::lock_guard lock(mutex_);
    // The callback and user are replaced even when a worker is already running, so a second Start
    // redirects the later reports.
    appFile_ = appFile;
    callback_ = callback;
    user_ = user;
  }
  KM_TRACE(kStartTag, "Application file name:%s", ToUtf8(appFile).c_str());
  if (thread_.joinable()) {
    KM_TRACE(kStartTag, "Update thread is running, return!");
    return 1;
  }
  // Cleared before launch because Stop leaves it set.
  cancel_ = false;
  {
    // Run() takes the lock before its first report, so the thread counts as
    // running (thread_ set) by the time a callback asks it for work.
    std::lock_guard lock(mutex_);
    // Messages left from an earlier run are dropped, so the new worker starts on an empty queue.
    queue_.clear();
    thread_ = std::jthread([this] { Run(); });
  }
  KM_TRACE_END(kStartTag);
  return 1;
}

void CVELKUpdateThread::Post(Message message) {
  {
    std::lock_guard lock(mutex_);
    // The message is pushed under the lock and signalled after the lock is released; because Run
    // waits with a predicate, a notify that comes before it waits is not lost.
    queue_.push_back(std::move(message));
  }
  wake_.notify_one();
}

int CVELKUpdateThread::CheckUpdate(std::u16string_view configAddress,
                                   std::u16string_view currentVersion) {
  // Without a running worker nothing is queued, and 0 is returned.
  if (!thread_.joinable()) return 0;
  Post({WM_UPDATE_CHECK, std::u16string(configAddress), std::u16string(currentVersion), {}});
  return 1;
}

int CVELKUpdateThread::DownUpdateFiles(std::u16string_view programFolder,
                                       std::u16string_view windowsFolder,
                                       std::u16string_view downloadFolder) {
  if (!thread_.joinable()) return 0;
  // Fields a, b and c carry the program, windows and download folders, which Run rebuilds into a
  // Folders.
  Post({WM_UPDATE_DOWNLOAD, std::u16string(programFolder), std::u16string(windowsFolder),
        std::u16string(downloadFolder)});
  return 1;
}

int CVELKUpdateThread::CopyUpdateFiles() {
  // Runs synchronously, so its reports reach the callback on the calling thread; it uses the
  // files_ and folders_ left by the last check and download.
  DoCopyFiles();
  return 1;
}

int CVELKUpdateThread::GetUpdateFiles(UpdateFileList& list) {
  std::lock_guard lock(mutex_);
  list = files_;
  return 1;
}

int CVELKUpdateThread::Stop() {
  if (!thread_.joinable()) return 1;
  cancel_ = true;  // a download in progress stops at its next block
  // The quit goes to the back of the queue, so messages posted earlier still run first, with
  // cancel_ already set.
  Post({WM_UPDATE_QUIT, {}, {}, {}});
  // From the callback (on the update thread itself) the thread only ends;
  // whoever stops or destroys the object next joins it.
  if (std::this_thread::get_id() != thread_.get_id()) thread_.join();
  return 1;
}

uint32_t CVELKUpdateThread::Report(uint32_t step, uint32_t value1, uintptr_t value2) {
  UpdateStepCallback callback;
  void* user;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so the callback may call Post or
    // GetUpdateFiles, which take the same non-recursive mutex, without a deadlock.
    callback = callback_;
    user = user_;
  }
  // With no callback every answer is 0, and 0 never cancels.
  return callback ? callback(step, value1, value2, user) : 0;
}

void CVELKUpdateThread::Run() {
  { std::lock_guard started(mutex_); }  // until Start() has set thread_
  Report(UPDATE_STEP_THREAD_STARTED, 0, 0);
  for (;;) {
    Message message;
    {
      std::unique_lock lock(mutex_);
      // The predicate guards against spurious wakeups, and the message is moved out so that the
      // work runs without the lock held.
      wake_.wait(lock, [this] { return !queue_.empty(); });
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    // Quit leaves the loop before the switch, and THREAD_END is still reported once after the
    // loop.
    if (message.id == WM_UPDATE_QUIT) break;
    switch (message.id) {
      case WM_UPDATE_CHECK: DoUpdateChecking(message.a, message.b); break;
      case WM_UPDATE_DOWNLOAD: DoUpdateDowning({message.a, message.b, message.c}); break;
      case WM_UPDATE_COPY: DoCopyFiles(); break;
      default: break;
    }
  }
  Report(UPDATE_STEP_THREAD_END, 0, 0);
}

void CVELKUpdateThread::DoUpdateChecking(const std::u16string& address,
                                         const std::u16string& version) {
  Report(UPDATE_STEP_CHECKING, 0, 0);
  // A fresh manager for each check, so nothing from an earlier configuration carries over.
  CUpdateManager manager;
  const KeyManagerResult opened = manager.OpenUpdateConfig(address);
  if (opened != KMR_SUCCESS) {
    KM_TRACE_ERROR(kCheckTag, "OpenUpdateConfig() failed! ulRes=0x%x", opened);
    Report(UPDATE_STEP_CHECK_RESULT, opened, 0);
    return;
  }
  bool available = false;
  bool forced = false;
  const KeyManagerResult compared = manager.UpdateIsAvailable(version, available, forced);
  if (compared != KMR_SUCCESS) {
    Report(UPDATE_STEP_CHECK_RESULT, compared, 0);
    return;
  }
  // files_ is replaced only when an update is offered; otherwise the list from an earlier check
  // stays.
  if (available) {
    UpdateFileList list;
    manager.GetUpdateFilesInfo(list);  // its own result is not reported
    std::lock_guard lock(mutex_);
    files_ = std::move(list);
  }
  KM_TRACE(kCheckTag, "bUpdateIsAvailable=0x%x, bIsForceUpdate=0x%x", available ? 1 : 0,
           forced ? 1 : 0);
  // Value 2 encodes the outcome as 0 for none, 1 for available and 2 for available and forced, so
  // a forced update reports (3, 0, 2).
  Report(UPDATE_STEP_CHECK_RESULT, 0, available ? (forced ? 2 : 1) : 0);
}

KeyManagerResult CVELKUpdateThread::DownloadOne(const UpdateFileInfo& info,
                                                const std::string& folder, uint64_t& allBytes,
                                                uint64_t totalBytes) {
  // Only a plain name may be joined to the folder, and anything else is refused before any file is
  // created.
  if (!IsPlainFileName(info.Name)) {
    KM_TRACE_ERROR(kDownTag, "File name %s is not a plain name!", ToUtf8(info.Name).c_str());
    return KMR_BAD_ARGUMENT;
  }
  const std::string target = folder + ToUtf8(info.Name);
  if (!MakeSureFolderExist(target)) return KMR_FILE_CREATE_FAILED;

  // Ten-second limits for connecting and for reading, and cancel_ is handed to Get so that it can
  // watch it too.
  velk::http::GetOptions options;
  options.access = velk::http::Access::Configured;
  options.open_wait = std::chrono::milliseconds(10000);
  options.read_wait = std::chrono::milliseconds(10000);
  options.cancel = &cancel_;
  // before holds the total at the start of this file, so each block sets allBytes from it rather
  // than adding to it: 2048 earlier bytes plus 512 of this file gives 2560.
  const uint64_t before = allBytes;
  FileReceiver file(target, [&](uint64_t fileBytes, uint64_t length) -> uint32_t {
    if (cancel_) return KMR_CANCELLED;
    allBytes = before + fileBytes;
    const uint32_t filePercent = Percent(fileBytes, length);
    // Without declared sizes the whole is this file.
    const uint32_t allPercent = totalBytes ? Percent(allBytes, totalBytes) : filePercent;
    return Report(UPDATE_STEP_PROGRESS, filePercent, allPercent);
  });
  const auto result = velk::http::Get(ToUtf8(info.URL), options, file);
  // Checked first, so a stop is reported as KMR_CANCELLED whatever else failed.
  if (cancel_) {
    KM_TRACE_ERROR(kDownTag, "Update thread stopped!");
    return KMR_CANCELLED;
  }
  // A non-zero progress answer is returned as the result code itself.
  if (file.answer() != 0) {
    KM_TRACE_ERROR(kDownTag, "User cancelled!");
    return file.answer();
  }
  if (file.createFailed()) return KMR_FILE_CREATE_FAILED;
  // fsync runs only after a successful transfer, so a failed flush becomes a write failure, while
  // a failed transfer falls through to the download error below.
  if (file.writeFailed() || (result.error == velk::http::GetError::None && !file.Finish())) {
    return KMR_STREAM_WRITE_FAILED;
  }
  if (result.error != velk::http::GetError::None) {
    KM_TRACE_ERROR(kDownTag, "Download of %s failed! status=%ld, %s", ToUtf8(info.URL).c_str(),
                   result.http_status, velk::http::ErrorName(result.error));
    return KMR_DOWNLOAD_FAILED;
  }

  // The detached signature, checked before the file is used.
  struct SignatureReceiver : velk::http::Receiver {
    std::vector<uint8_t> bytes;
    // A declared length above kMaxConfigSize is refused.
    bool Begin(uint64_t length) override { return length <= kMaxConfigSize; }
    bool Block(std::span<const uint8_t> block) override {
      bytes.insert(bytes.end(), block.begin(), block.end());
      return true;
    }
  } signature;
  // The signature comes from the file's URL plus ".sig" and is held in memory, then written as
  // "<target>.sig", the path that OpenAuthenticated reads during the copy.
  const auto sig = velk::http::Get(ToUtf8(info.URL) + ".sig", options, signature);
  if (sig.error != velk::http::GetError::None) {
    KM_TRACE_ERROR(kDownTag, "Download of %s.sig failed! %s", ToUtf8(info.URL).c_str(),
                   velk::http::ErrorName(sig.error));
    return KMR_DOWNLOAD_FAILED;
  }
  UniqueFd out(::open((target + ".sig").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                0600));
  // One write must take all the bytes, and a short write counts as a failure.
  if (out.get() < 0 ||
      ::write(out.get(), signature.bytes.data(), signature.bytes.size()) !=
          static_cast<ssize_t>(signature.bytes.size())) {
    return KMR_STREAM_WRITE_FAILED;
  }
  return KMR_SUCCESS;
}

void CVELKUpdateThread::DoUpdateDowning(const Folders& folders) {
  UpdateFileList list;
  {
    std::lock_guard lock(mutex_);
    list = files_;
    // The folders are kept in folders_ for the copy step, which runs later.
    folders_ = folders;
  }
  // An empty list returns without any report, not even DOWNLOAD_START.
  if (list.empty()) {
    KM_TRACE(kDownTag, "Update file list size is 0!");
    return;
  }
  Report(UPDATE_STEP_DOWNLOAD_START, 0, 0);
  uint64_t totalBytes = 0;
  for (const UpdateFileInfo& info : list) {
    // Sizes count in KiB, and negative ones count as 0: sizes 3 and 5 give 8192 bytes; a total of
    // 0 makes progress fall back to each file's own percent.
    totalBytes += static_cast<uint64_t>(std::max<int32_t>(info.Size, 0)) * 1024;
  }
  const std::string folder = ToUtf8(folders.download);
  uint64_t allBytes = 0;
  KeyManagerResult error = KMR_SUCCESS;
  for (const UpdateFileInfo& info : list) {
    // Value 2 points into the Name held in the local list, and is valid only during the call.
    Report(UPDATE_STEP_FILE_START, 0, reinterpret_cast<uintptr_t>(info.Name.c_str()));
    error = DownloadOne(info, folder, allBytes, totalBytes);
    // The first failing file stops the loop, and its code is what DOWNLOAD_DONE reports in value
    // 1.
    if (error != KMR_SUCCESS) break;
  }
  Report(UPDATE_STEP_DOWNLOAD_DONE, error, 0);
}

void CVELKUpdateThread::DoCopyFiles() {
  UpdateFileList list;
  Folders folders;
  {
    std::lock_guard lock(mutex_);
    list = files_;
    folders = folders_;
  }
  Report(UPDATE_STEP_COPY_START, 0, 0);
  std::u16string installer;
  KeyManagerResult error = KMR_SUCCESS;

  // Every file is authenticated before any is put in place.
  std::vector<UniqueFd> verified;
  verified.reserve(list.size());
  for (const UpdateFileInfo& info : list) {
    KM_TRACE(kCopyTag, "File name:%s, type:0x%x", ToUtf8(info.Name).c_str(),
             static_cast<unsigned>(info.InstallDir));
    UniqueFd fd;
    if (IsPlainFileName(info.Name)) fd = OpenAuthenticated(ToUtf8(folders.download + info.Name), kCopyTag);
    // A file with a name that is not plain, or one that fails authentication, keeps an invalid
    // descriptor and sets the error, while the other files still go on.
    if (fd.get() < 0) error = KMR_CERTIFICATE_SIGNATURE_INVALID;
    verified.push_back(std::move(fd));
  }
  // verified[i] belongs to list[i], since the first pass pushed exactly one descriptor per entry.
  for (size_t i = 0; i < list.size(); ++i) {
    const UpdateFileInfo& info = list[i];
    const int fd = verified[i].get();
    if (fd < 0) continue;  // counted as a failed copy above
    if (info.InstallDir == INSTALL_ZIP_PACKAGE) {
      // A package is unpacked beside its download and placed by its own manifest, and an installer
      // in it sets installer.
      if (!UnzipAndCopyPackage(fd, ToUtf8(folders.download + info.Name), folders, installer)) {
        KM_TRACE_ERROR(kCopyTag, "UnzipAndCopyPackage() failed!");
        error = 1;
      }
      continue;
    }
    const std::u16string& folder =
        DestinationFolder(info.InstallDir, folders.program, folders.windows, folders.download);
    if (!PlaceFile(fd, folder, info.Name, kCopyTag)) {
      // A failed placement is recorded and the loop goes on, so error ends up holding the last
      // failure that was set.
      error = KMR_FILE_CREATE_FAILED;
      continue;
    }
    // installer keeps the last installer placed, and the report below passes its path, valid only
    // during the call.
    if (info.InstallDir == INSTALL_INSTALLER) installer = MakeRunnable(folder + info.Name);
  }
  Report(UPDATE_STEP_COPY_DONE, error, reinterpret_cast<uintptr_t>(installer.c_str()));
}

bool CVELKUpdateThread::UnzipAndCopyPackage(int fd, const std::string& packagePath,
                                            const Folders& folders, std::u16string& installer) {
  if (packagePath.empty()) {
    KM_TRACE_ERROR(kPackageTag, "lpcsDownloadFile is NULL!");
    return false;
  }
  const size_t slash = packagePath.rfind('/');
  const size_t dot = packagePath.rfind('.');
  // The extension is dropped only when the last dot comes after the last slash: "/d/pkg.zip" gives
  // "/d/pkg", while "/d.v/pkg" gives "/d.v/pkg_files".
  const std::string stem =
      (dot != std::string::npos && (slash == std::string::npos || dot > slash))
          ? packagePath.substr(0, dot)
          : packagePath + "_files";
  std::string folder = stem;
  // mkdir fails on an existing name, so a new private folder is found by suffix, "/d/pkg" and then
  // "/d/pkg_0001" onward; any errno other than EEXIST stops at once.
  for (int n = 1; ::mkdir(folder.c_str(), 0700) != 0; ++n) {
    if (errno != EEXIST || n > kMaxUnpackSuffix) {
      KM_TRACE_ERROR(kPackageTag, "Cannot make the unpack folder %s! errno=%d", folder.c_str(), errno);
      return false;
    }
    char suffix[8];
    // Eight bytes hold "_", four digits and the terminator, since n never passes 9999 here.
    std::snprintf(suffix, sizeof suffix, "_%04d", n);
    folder = stem + suffix;
  }
  folder += '/';
  // Unpacked from the descriptor that was authenticated, not from the path.
  const ZipResult unzipped = UnZipToDirectory(FromUtf8(DescriptorPath(fd)), FromUtf8(folder));
  if (unzipped != kZipOk) {
    KM_TRACE_ERROR(kPackageTag, "UnZipToDirectory() failed! ulRes=0x%x", unzipped);
    return false;
  }
  CUpdateManager manifest;
  // The manifest is read from inside the unpacked folder, so the package lists its own files.
  if (const auto r = manifest.OpenUpdateConfig(FromUtf8(folder + kManifest)); r != KMR_SUCCESS) {
    KM_TRACE_ERROR(kPackageTag, "OpenUpdateConfig() failed! ulRes=0x%x", r);
    return false;
  }
  UpdateFileList list;
  if (const auto r = manifest.GetUpdateFilesInfo(list); r != KMR_SUCCESS) {
    KM_TRACE_ERROR(kPackageTag, "GetUpdateFilesInfo() failed! ulRes=0x%x", r);
    return false;
  }
  // Every file of the package is authenticated before any is put in place.
  std::vector<UniqueFd> verified;
  for (const UpdateFileInfo& info : list) {
    KM_TRACE(kPackageTag, "File name:%s, type:0x%x", ToUtf8(info.Name).c_str(),
             static_cast<unsigned>(info.InstallDir));
    // A bad name or a failed authentication ends the package before anything is placed, unlike the
    // top-level copy.
    if (!IsPlainFileName(info.Name)) return false;
    UniqueFd source = OpenAuthenticated(folder + ToUtf8(info.Name), kPackageTag);
    if (source.get() < 0) return false;
    verified.push_back(std::move(source));
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const std::u16string& dest =
        DestinationFolder(list[i].InstallDir, folders.program, folders.windows, folders.download);
    // Placement stops at the first failure and leaves the earlier files in place.
    if (!PlaceFile(verified[i].get(), dest, list[i].Name, kPackageTag)) return false;
    if (list[i].InstallDir == INSTALL_INSTALLER) installer = MakeRunnable(dest + list[i].Name);
  }
  return true;
}

}  // namespace tessmoor::update
