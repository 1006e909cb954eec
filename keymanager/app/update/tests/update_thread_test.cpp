/*
 * Drives CVELKUpdateThread end to end against the fixture's loopback server and checks both its
 * reports and the files it leaves on disk. Its calls are asynchronous, so a test learns progress
 * only through the Recorder, which the engine calls back for each step and which stores the steps
 * under a mutex and wakes any waiter. Each test publishes signed files and a configuration, then
 * calls Start, CheckUpdate, DownUpdateFiles, CopyUpdateFiles and Stop in that order, waiting for
 * each report before the next call.
 */
#include "app/update/update_thread.h"
#include "files/file_replace.h"
#include "update_server.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessmoor::update::testing {
namespace {

namespace fs = std::filesystem;

// One callback report, kept by value. For the two text-bearing steps, value2 arrives as the
// address of a UTF-16 string; the Recorder copies that string into text and zeroes value2, so no
// recorded step holds an address.
struct Step {
  uint32_t step;
  uint32_t value1;
  uintptr_t value2;   // the number, for steps other than 5 and 10
  std::u16string text;  // value 2 of steps 5 and 10
};

// Records every step the engine reports and lets the test wait for one.
class Recorder {
 public:
  // The cancelled case shows that a nonzero answer, such as 0x1234, ends the download with that
  // same value as its result.
  uint32_t progressAnswer = 0;  // answered to step 6
  std::function<void(const Step&)> onStep;

  static uint32_t Callback(uint32_t step, uint32_t value1, uintptr_t value2, void* user) {
    auto* self = static_cast<Recorder*>(user);
    Step s{step, value1, value2, {}};
    if (step == UPDATE_STEP_FILE_START || step == UPDATE_STEP_COPY_DONE) {
      s.text = reinterpret_cast<const char16_t*>(value2);
      s.value2 = 0;
    }
    {
      // The lock is released before notifying and before onStep runs. This lets onStep call back
      // into the thread without holding the non-recursive mutex_, as the start test does with
      // CheckUpdate.
      std::lock_guard lock(self->mutex_);
      self->steps_.push_back(s);
    }
    self->changed_.notify_all();
    if (self->onStep) self->onStep(s);
    return step == UPDATE_STEP_PROGRESS ? self->progressAnswer : 0;
  }

  // The n-th report of step (from 1), waiting up to a minute for it.
  std::optional<Step> WaitFor(uint32_t step, size_t n = 1) {
    std::unique_lock lock(mutex_);
    std::optional<Step> found;
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      size_t seen = 0;
      for (const Step& s : steps_) {
        if (s.step == step && ++seen == n) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<uint32_t> Sequence() {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> seq;
    for (const Step& s : steps_) {
      // Runs of one step collapse to a single entry, so 5, 6, 6, 6, 5 reads as 5, 6, 5. The
      // expected sequences therefore don't depend on how many progress reports arrive.
      if (seq.empty() || seq.back() != s.step) seq.push_back(s.step);
    }
    return seq;
  }
  std::vector<Step> All() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Step> steps_;
};

// Widens each byte on its own, which matches UTF-8 only for ASCII text like the names and paths
// here.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Text(const std::string& path) {
  auto bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class UpdateThreadTest : public UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    // Both paths end in '/' because names are joined to them by plain concatenation. The download
    // folder lies outside the system root and is removed separately in TearDown.
    program_ = *root_ / "program/";
    windows_ = *root_ / "c/Windows/";
    fs::create_directories(program_);
    auto folder = velk::files::MakePrivateFolder("velk-update-test-");
    ASSERT_TRUE(folder);
    download_ = folder->string() + "/";
  }
  void TearDown() override {
    fs::remove_all(download_);
    UpdateServerTest::TearDown();
  }

  // Starts the thread and runs the check against served()/UpdateConfig.xml.
  void StartAndCheck(Recorder& rec, CVELKUpdateThread& thread) {
    ASSERT_EQ(thread.Start(u"tessmoor", &Recorder::Callback, &rec), 1);
    ASSERT_TRUE(rec.WaitFor(UPDATE_STEP_THREAD_STARTED));
    ASSERT_EQ(thread.CheckUpdate(WUrl("UpdateConfig.xml"), u"1.0.0.0"), 1);
    auto result = rec.WaitFor(UPDATE_STEP_CHECK_RESULT);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->value1, KMR_SUCCESS);
  }
  uint32_t Download(Recorder& rec, CVELKUpdateThread& thread) {
    EXPECT_EQ(thread.DownUpdateFiles(Wide(program_), Wide(windows_), Wide(download_)), 1);
    auto done = rec.WaitFor(UPDATE_STEP_DOWNLOAD_DONE);
    EXPECT_TRUE(done);
    // A missing done report yields 0xFFFFFFFF, which matches no expected result code, so the
    // caller's comparison fails instead of passing by chance.
    return done ? done->value1 : 0xFFFFFFFFu;
  }

  std::string program_, windows_, download_;
};

TEST_F(UpdateThreadTest, CheckDownloadAndCopyPutEveryFileInPlace) {
  // A package with its own signed manifest and one file.
  const std::string pkg = *root_ / "pkgsrc";
  fs::create_directories(pkg);
  Publish(pkg, "data.txt", "packaged data");
  Publish(pkg, "UpdateConfig.xml", Config("1.1.0.0", 0, {{"data.txt", 0}}));
  ASSERT_TRUE(Sh(pkg, "zip -q -r " + served() + "/pkg.zip ."));
  Sign(served(), "pkg.zip");
  Publish(served(), "tessmoor", "new program");
  Publish(served(), "libvelk.so", "new library");
  Publish(served(), "setup", "installer");
  Publish(served(), "UpdateConfig.xml",
          Config("1.1.0.0", 0, {{"tessmoor", 0}, {"libvelk.so", 1}, {"pkg.zip", 2}, {"setup", 255}}));
  // Giving the old program mode 0755 lets the check after the copy show that the replacement keeps
  // the old file's permission bits.
  ASSERT_TRUE(WriteText(program_ + "tessmoor", "old program"));
  ::chmod((program_ + "tessmoor").c_str(), 0755);
  fs::create_directories(download_ + "pkg");  // the unpack folder is taken

  Recorder rec;
  CVELKUpdateThread thread;
  StartAndCheck(rec, thread);
  EXPECT_EQ(rec.WaitFor(UPDATE_STEP_CHECK_RESULT)->value2, 1u);
  UpdateFileList list;
  thread.GetUpdateFiles(list);
  ASSERT_EQ(list.size(), 4u);

  ASSERT_EQ(Download(rec, thread), KMR_SUCCESS);
  EXPECT_EQ(thread.CopyUpdateFiles(), 1);
  auto copied = rec.WaitFor(UPDATE_STEP_COPY_DONE);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->value1, KMR_SUCCESS);
  // The installer (InstallDir 255) is not copied anywhere. The copy-done report names its
  // downloaded path, and the file stays in the download folder.
  EXPECT_EQ(copied->text, Wide(download_ + "setup"));

  EXPECT_EQ(Text(program_ + "tessmoor"), "new program");
  struct stat st {};
  ASSERT_EQ(::stat((program_ + "tessmoor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Text(windows_ + "libvelk.so"), "new library");
  EXPECT_EQ(Text(program_ + "data.txt"), "packaged data");
  // Because pkg already existed, the package was unpacked into pkg_0001 instead, and its manifest
  // remains there.
  EXPECT_TRUE(fs::exists(download_ + "pkg_0001/UpdateConfig.xml"));
  EXPECT_EQ(Text(download_ + "setup"), "installer");

  // Every file announced in list order, progress in between, percentages in range.
  std::vector<std::u16string> started;
  for (const Step& s : rec.All()) {
    if (s.step == UPDATE_STEP_FILE_START) started.push_back(s.text);
    if (s.step == UPDATE_STEP_PROGRESS) {
      EXPECT_LE(s.value1, 100u);
      EXPECT_LE(s.value2, 100u);
    }
  }
  EXPECT_EQ(started, (std::vector<std::u16string>{u"tessmoor", u"libvelk.so", u"pkg.zip", u"setup"}));
  thread.Stop();
  EXPECT_TRUE(rec.WaitFor(UPDATE_STEP_THREAD_END));
  // After the start and check steps come four file-start and progress pairs, one per listed file,
  // followed by the remaining steps through the thread's end.
  EXPECT_EQ(rec.Sequence(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 5, 6, 5, 6, 5, 6, 7, 9, 10, 11}));
}

TEST_F(UpdateThreadTest, DownloadStopsAtTheFirstFailedFile) {
  Publish(served(), "good", "good file");
  ASSERT_TRUE(WriteText(served() + "/unsigned", "no signature"));
  // Each case gets a fresh configuration, thread and Recorder. Listing good before sub/x shows
  // that one bad name fails the whole download even after a good file.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> files;
    uint32_t answer;
    uint32_t error;
  } cases[] = {
      {"parent name", {{"..", 0}}, 0, KMR_BAD_ARGUMENT},
      {"path name", {{"good", 0}, {"sub/x", 0}}, 0, KMR_BAD_ARGUMENT},
      {"missing file", {{"absent", 0}}, 0, KMR_DOWNLOAD_FAILED},
      {"missing signature", {{"unsigned", 0}}, 0, KMR_DOWNLOAD_FAILED},
      {"cancelled", {{"good", 0}}, 0x1234, 0x1234},
  };
  for (const Case& c : cases) {
    Publish(served(), "UpdateConfig.xml", Config("1.1.0.0", 0, c.files));
    Recorder rec;
    rec.progressAnswer = c.answer;
    CVELKUpdateThread thread;
    StartAndCheck(rec, thread);
    EXPECT_EQ(Download(rec, thread), c.error) << c.name;
  }
  EXPECT_FALSE(fs::exists(*root_ / "x")) << "a name left the download folder";
}

TEST_F(UpdateThreadTest, FileThatFailsAuthenticationIsNeitherCopiedNorStarted) {
  Publish(served(), "tessmoor", "new program");
  // Signed by the stranger certificate, which the other root issued instead of the registered
  // root, so this installer's signature does not verify.
  Publish(served(), "setup", "forged installer", "stranger");
  Publish(served(), "libvelk.so", "new library");
  Publish(served(), "UpdateConfig.xml",
          Config("1.1.0.0", 0, {{"tessmoor", 0}, {"setup", 255}, {"libvelk.so", 0}}));
  ASSERT_TRUE(WriteText(program_ + "tessmoor", "old program"));
  Recorder rec;
  CVELKUpdateThread thread;
  StartAndCheck(rec, thread);
  ASSERT_EQ(Download(rec, thread), KMR_SUCCESS);
  // Changed between its download and the copy.
  ASSERT_TRUE(WriteText(download_ + "tessmoor", "swapped program"));
  // The copy checks each file again. The swapped program and the forged installer are refused, and
  // the result reports the signature failure with no installer path, yet libvelk.so is still
  // copied.
  thread.CopyUpdateFiles();
  auto copied = rec.WaitFor(UPDATE_STEP_COPY_DONE);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->value1, KMR_CERTIFICATE_SIGNATURE_INVALID);
  EXPECT_EQ(copied->text, u"") << "an installer path for a forged installer";
  EXPECT_EQ(Text(program_ + "tessmoor"), "old program");
  EXPECT_EQ(Text(program_ + "libvelk.so"), "new library");  // the others go on
}

TEST_F(UpdateThreadTest, EmptyListReportsNoDownload) {
  Publish(served(), "UpdateConfig.xml", Config("1.1.0.0", 0, {}));
  Recorder rec;
  CVELKUpdateThread thread;
  StartAndCheck(rec, thread);
  thread.DownUpdateFiles(Wide(program_), Wide(windows_), Wide(download_));
  // A second check queued after the download: once it reports, the
  // download has run, and it reported nothing.
  thread.CheckUpdate(WUrl("UpdateConfig.xml"), u"1.0.0.0");
  ASSERT_TRUE(rec.WaitFor(UPDATE_STEP_CHECK_RESULT, 2));
  EXPECT_EQ(rec.Sequence(), (std::vector<uint32_t>{1, 2, 3, 2, 3}));
}

TEST_F(UpdateThreadTest, StopCancelsADownloadThatIsWaitingForBytes) {
  // A file whose server sends half of it and then waits.
  std::string xml = Config("1.1.0.0", 0, {{"slow", 0}});
  const std::string files = Url("");
  const std::string cases = server_->Url("/case/");
  // Replaces the files base inside UpdateUrl with the server's /case/ base, where Url("") occurs
  // only once. The single entry is then fetched from /case/slow.
  xml.replace(xml.find(files), files.size(), cases);
  Publish(served(), "UpdateConfig.xml", xml);
  Recorder rec;
  CVELKUpdateThread thread;
  StartAndCheck(rec, thread);
  thread.DownUpdateFiles(Wide(program_), Wide(windows_), Wide(download_));
  ASSERT_TRUE(rec.WaitFor(UPDATE_STEP_PROGRESS));
  thread.Stop();  // returns once the thread has ended
  auto done = rec.WaitFor(UPDATE_STEP_DOWNLOAD_DONE);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value1, KMR_CANCELLED);
  EXPECT_TRUE(rec.WaitFor(UPDATE_STEP_THREAD_END));
}

// The step that reports the start is where callers ask for the check: the
// thread must already count as running then, whichever thread runs first.
TEST(UpdateThreadStart, ACheckAskedForAtTheStartedStepIsNeverLost) {
  // Two hundred rounds give the race between the new thread's first report and Start's return many
  // chances to show. Each round only needs the check result step to arrive.
  for (int round = 0; round < 200; ++round) {
    CVELKUpdateThread thread;
    Recorder rec;
    std::atomic<int> posted{-1};
    rec.onStep = [&](const Step& s) {
      if (s.step == UPDATE_STEP_THREAD_STARTED) posted = thread.CheckUpdate(u"http://127.0.0.1:1/x", u"1.0.0.0");
    };
    ASSERT_EQ(thread.Start(u"tessmoor", &Recorder::Callback, &rec), 1);
    ASSERT_TRUE(rec.WaitFor(UPDATE_STEP_CHECK_RESULT)) << "round " << round;
    ASSERT_EQ(posted.load(), 1) << "round " << round;
    thread.Stop();
  }
}

// Start needs a nonempty name, a callback and a user pointer. On a thread never started,
// CheckUpdate returns 0 while Stop returns 1.
TEST(UpdateThreadStart, RefusesMissingArguments) {
  CVELKUpdateThread thread;
  int user = 0;
  EXPECT_EQ(thread.Start(u"", &Recorder::Callback, &user), 0);
  EXPECT_EQ(thread.Start(u"tessmoor", nullptr, &user), 0);
  EXPECT_EQ(thread.Start(u"tessmoor", &Recorder::Callback, nullptr), 0);
  EXPECT_EQ(thread.CheckUpdate(u"http://127.0.0.1:1/x", u"1.0.0.0"), 0);  // not started
  EXPECT_EQ(thread.Stop(), 1);
}

}  // namespace
}  // namespace tessmoor::update::testing
