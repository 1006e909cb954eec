// CVELKUpdateThread: a thread with its own message queue that checks for an
// update, downloads its files and puts them in place, reporting each step
// through one callback.
#ifndef TESSMOOR_APP_UPDATE_THREAD_H
#define TESSMOOR_APP_UPDATE_THREAD_H

#include "app/update/update_file_info.h"
#include "foundation/support/result_codes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tessmoor::update {

// Thread messages.
enum : uint32_t {
  WM_UPDATE_CHECK = 0x466,
  WM_UPDATE_DOWNLOAD = 0x467,
  WM_UPDATE_COPY = 0x468,
  WM_UPDATE_QUIT = 0x469,
};

// Steps reported through the callback.
enum : uint32_t {
  UPDATE_STEP_THREAD_STARTED = 1,
  UPDATE_STEP_CHECKING = 2,
  UPDATE_STEP_CHECK_RESULT = 3,
  UPDATE_STEP_DOWNLOAD_START = 4,
  UPDATE_STEP_FILE_START = 5,
  UPDATE_STEP_PROGRESS = 6,
  UPDATE_STEP_DOWNLOAD_DONE = 7,
  UPDATE_STEP_APP_RUNNING = 8,  // reserved; never sent
  UPDATE_STEP_COPY_START = 9,
  UPDATE_STEP_COPY_DONE = 10,
  UPDATE_STEP_THREAD_END = 11,
};

// (step, value 1, value 2, user pointer) → answer; only step 6's answer is
// looked at (non-zero cancels). For steps 5 and 10 value 2 is a
// `const char16_t*` (the file's Name, the installer path), valid during the
// call only.
using UpdateStepCallback = uint32_t (*)(uint32_t step, uint32_t value1, uintptr_t value2,
                                        void* user);

// The most one downloaded file may weigh.
inline constexpr uint64_t kMaxDownloadSize = 512ull * 1024 * 1024;

class CVELKUpdateThread {
 public:
  CVELKUpdateThread() = default;
  ~CVELKUpdateThread();
  CVELKUpdateThread(const CVELKUpdateThread&) = delete;
  CVELKUpdateThread& operator=(const CVELKUpdateThread&) = delete;

  int Start(std::u16string_view appFile, UpdateStepCallback callback, void* user);
  int CheckUpdate(std::u16string_view configAddress, std::u16string_view currentVersion);
  // Folders end in '/'. The download folder should be private to this run
  // (velk::files::MakePrivateFolder); an installer (type 255) stays in it.
  int DownUpdateFiles(std::u16string_view programFolder, std::u16string_view windowsFolder,
                      std::u16string_view downloadFolder);
  // Runs the copy on the calling thread.
  int CopyUpdateFiles();
  int GetUpdateFiles(UpdateFileList& list);
  // Cancels a running download between blocks, ends the thread and joins it.
  int Stop();

 private:
  struct Message {
    uint32_t id = 0;
    std::u16string a, b, c;
  };
  struct Folders {
    std::u16string program, windows, download;
  };

  void Post(Message message);
  void Run();
  uint32_t Report(uint32_t step, uint32_t value1, uintptr_t value2);
  void DoUpdateChecking(const std::u16string& address, const std::u16string& version);
  void DoUpdateDowning(const Folders& folders);
  void DoCopyFiles();
  KeyManagerResult DownloadOne(const UpdateFileInfo& info, const std::string& folder,
                               uint64_t& allBytes, uint64_t totalBytes);
  bool UnzipAndCopyPackage(int fd, const std::string& packagePath, const Folders& folders,
                           std::u16string& installer);

  std::mutex mutex_;  // guards everything below but the thread
  std::condition_variable wake_;
  std::deque<Message> queue_;
  UpdateStepCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::u16string appFile_;
  UpdateFileList files_;
  Folders folders_;
  std::atomic<bool> cancel_{false};
  std::jthread thread_;
};

}  // namespace tessmoor::update

#endif
