// Many writers at once, from several processes and from several threads:
// every value arrives.
#include "registry_fixture.h"

#include <thread>

namespace {

using namespace regtest;

// Every writer uses this key.
constexpr const char* kKey = "Software\\Velk\\Concurrent";

// Writer 2, index 15 gives "w2-15".
std::string valueName(int writer, int i) {
  return "w" + std::to_string(writer) + "-" + std::to_string(i);
}

// Writer 2, index 15 gives 2015. Values stay distinct while the count is below 1000.
std::uint32_t valueData(int writer, int i) { return static_cast<std::uint32_t>(writer * 1000 + i); }

// Writes count values, each in its own transaction, through a handle of its
// own; returns the failures.
std::string writeValues(int writer, int count) {
  VELK_HKEY key = nullptr;
  // Creating the key opens it when another writer has already made it.
  const std::int32_t err = velk_reg_create_key(VELK_HKEY_CURRENT_USER, kKey, VELK_KEY_ALL_ACCESS, &key);
  if (err != VELK_ERROR_SUCCESS) return "create: " + std::to_string(err);
  std::string failures;
  for (int i = 0; i < count; ++i) {
    const auto e = setValue(key, valueName(writer, i).c_str(), VELK_REG_DWORD, dword(valueData(writer, i)));
    // Failures are collected rather than asserted, so a child process can send them to the parent
    // through a pipe.
    if (e != VELK_ERROR_SUCCESS) failures += valueName(writer, i) + ": " + std::to_string(e) + "\n";
  }
  velk_reg_close_key(key);
  return failures;
}

// Every value written is there; others are extra values written before.
void expectAllValues(int writers, int count, size_t others) {
  VELK_HKEY key = nullptr;
  ASSERT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, kKey, VELK_KEY_READ, &key), 0);
  // The total is every writer's values plus the values that were there before.
  EXPECT_EQ(enumNames(key, true).size(), static_cast<size_t>(writers * count) + others);
  int wrong = 0;
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < count; ++i) {
      const Read r = readValue(key, valueName(w, i).c_str());
      if (r.err != VELK_ERROR_SUCCESS || r.data != dword(valueData(w, i))) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  velk_reg_close_key(key);
}

class RegistryConcurrency : public RegistryTest {};

TEST_F(RegistryConcurrency, WritersInSeveralProcessesLoseNothing) {
  constexpr int kWriters = 6;
  constexpr int kCount = 200;
  // The parent uses the hive first, so that every child inherits an open
  // connection it must not use.
  ASSERT_EQ(setAt(VELK_HKEY_CURRENT_USER, kKey, "", VELK_REG_SZ, sz("start")), 0);

  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  // Each child gets a pipe on which it reports its failures.
  for (int w = 0; w < kWriters; ++w) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      const std::string failures = writeValues(w, kCount);
      const ssize_t n = write(fds[1], failures.data(), failures.size());
      // _exit skips the inherited atexit and test-framework shutdown. A short write to the pipe
      // becomes exit status 1.
      _exit(n == static_cast<ssize_t>(failures.size()) ? 0 : 1);
    }
    // The parent closes the write end, so its read sees end-of-file once the child exits.
    close(fds[1]);
    children.push_back({pid, fds[0]});
  }
  for (const auto& child : children) {
    std::string failures;
    char buffer[512];
    ssize_t n;
    while ((n = read(child.out, buffer, sizeof buffer)) > 0) failures.append(buffer, static_cast<size_t>(n));
    close(child.out);
    int status = 0;
    // The pipe is drained before waitpid, so a child blocked on a full pipe cannot stall the wait.
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, "");
  }
  // The one extra value is the default value "start" written before the fork.
  expectAllValues(kWriters, kCount, 1);
  EXPECT_EQ(readAt(VELK_HKEY_CURRENT_USER, kKey, "").data, sz("start"));
}

TEST_F(RegistryConcurrency, WritersInSeveralThreadsLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kCount = 100;
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // Each thread writes only its own slot of failures.
    threads.emplace_back([w, &failures] { failures[static_cast<size_t>(w)] = writeValues(w, kCount); });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // No value was written before, so no extra values are expected.
  expectAllValues(kWriters, kCount, 0);
}

}  // namespace
