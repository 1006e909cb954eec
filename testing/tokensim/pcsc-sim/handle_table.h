// The contexts and card handles of this process. Numbers handed out are never
// reused, and contexts and handles share one counter, so a stale or mixed-up
// number is always recognised as invalid.
#pragma once

#include <PCSC/pcsclite.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "folder_lock.h"
#include "token_folder.h"

namespace pcscsim {

struct Context {
  explicit Context(std::filesystem::path dir)
      : folder(std::move(dir)), lock(FolderLock::forFolder(folder.dir())) {}

  const TokenFolder folder;
  const std::shared_ptr<FolderLock> lock;

  // Waits for reader changes sleep on `wake`; SCardCancel counts up
  // `cancels`, SCardReleaseContext sets `released`.
  std::mutex mutex;
  std::condition_variable wake;
  unsigned cancels = 0;
  bool released = false;
};

struct CardHandle {
  CardHandle(std::shared_ptr<Context> ctx, SCARDCONTEXT ctxId, std::string name, DWORD shareMode)
      : context(std::move(ctx)), contextId(ctxId), reader(std::move(name)), share(shareMode) {}

  const std::shared_ptr<Context> context;
  const SCARDCONTEXT contextId;
  const std::string reader;
  std::atomic<DWORD> share;
  std::atomic<DWORD> protocol{SCARD_PROTOCOL_T1};
  // Set once the token was found gone (or another one in its place); only a
  // reconnect to a token put back clears it.
  std::atomic<bool> removed{false};
  // The insertion of the token the handle was connected to.
  std::atomic<std::uint64_t> insertion{0};
  std::atomic<int> transactions{0};
};

class HandleTable {
 public:
  static HandleTable& instance();

  SCARDCONTEXT addContext(std::shared_ptr<Context> context);
  std::shared_ptr<Context> context(SCARDCONTEXT id) const;
  // Removes the context and its card handles; returns the handles removed.
  std::vector<std::pair<SCARDHANDLE, std::shared_ptr<CardHandle>>> removeContext(SCARDCONTEXT id);

  // Adds a handle unless another handle of this process holds the reader in a
  // conflicting share mode; 0 when it does.
  SCARDHANDLE addHandle(std::shared_ptr<CardHandle> handle);
  // Changes a handle's share mode under the same rule.
  bool changeShare(SCARDHANDLE id, DWORD share);
  std::shared_ptr<CardHandle> handle(SCARDHANDLE id) const;
  std::shared_ptr<CardHandle> removeHandle(SCARDHANDLE id);

 private:
  bool conflicts(const CardHandle& handle, DWORD share, SCARDHANDLE except) const;
  long nextId();

  mutable std::mutex mutex_;
  long lastId_ = 0x5C1D0000;
  std::map<SCARDCONTEXT, std::shared_ptr<Context>> contexts_;
  std::map<SCARDHANDLE, std::shared_ptr<CardHandle>> handles_;
};

}  // namespace pcscsim
