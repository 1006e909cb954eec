// The PIN rounds of a container creation: the dialogs asked, the answers
// given, and what the acquisition returns.
#include "engine_fixture.h"

#include <chrono>
#include <atomic>
#include <thread>

namespace {

using namespace enginetest;

class PinTest : public EngineTest {};

TEST_F(PinTest, Rounds) {
  struct Case {
    const char* what;
    DWORD userRetries;
    std::vector<std::string> script;
    std::uint32_t error;
    std::vector<std::string> transcript;
  };
  // In each PrintStatus code the low nibble counts the tries left after the wrong PIN: 4 retries
  // give 0x63C3, and a single retry gives 0x63C0, which ends the round with only an ok answer.
  const std::vector<Case> cases = {
      {"right PIN", 4, {"pin 1234"}, 0, {"GetUserPin -> pin"}},
      {"cancelled", 4, {"cancel"}, NTE_FAIL, {"GetUserPin -> cancel"}},
      {"wrong, then yes and right", 4, {"pin 9999", "yes", "pin 1234"}, 0,
       {"GetUserPin -> pin", "PrintStatus 0x63C3 -> yes", "GetUserPin -> pin"}},
      {"wrong, then no", 4, {"pin 9999", "no"}, NTE_FAIL,
       {"GetUserPin -> pin", "PrintStatus 0x63C3 -> no"}},
      {"wrong on the last try", 1, {"pin 9999", "ok"}, NTE_FAIL,
       {"GetUserPin -> pin", "PrintStatus 0x63C0 -> ok"}},
  };
  int reader = 0;
  // Each case uses a new reader, and its token is removed at the end, so a retry counter spent in
  // one case never carries into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the transcript file makes Transcript() list only this case's dialogs.
    std::filesystem::remove(transcript_);
    Insert(Reader(reader), TokenSetup{.label = "TOKENSIM", .application = true,
                                      .userRetries = c.userRetries, .containers = {}});
    Script(c.script);
    HCRYPTPROV prov = 0;
    EXPECT_EQ(Acquire(&prov, "new", CRYPT_NEWKEYSET), c.error);
    EXPECT_EQ(Transcript(), c.transcript);
    // The container "new" exists only when the round succeeded; a failed round leaves the token
    // without it.
    EXPECT_EQ(Containers(Reader(reader)),
              c.error == 0 ? std::vector<std::string>{"new"} : std::vector<std::string>{});
    if (c.error == 0) {
      EXPECT_TRUE(KivCPReleaseContext(prov, 0));
    }
    sim_.remove(Reader(reader++));
  }
}

TEST_F(PinTest, LockedPinShowsTheLockedMessageAtOnce) {
  Insert(Reader(0), TokenSetup{.label = "TOKENSIM", .application = true, .userRetries = 1,
                               .containers = {}});
  Script({"pin 9999", "ok"});
  HCRYPTPROV prov = 0;
  ASSERT_EQ(Acquire(&prov, "new", CRYPT_NEWKEYSET), NTE_FAIL);
  // Clears the first round's dialogs so the check below sees only the second acquisition.
  std::filesystem::remove(transcript_);
  // The PIN is blocked now: the right one is refused with the locked text.
  Script({"pin 1234", "ok"});
  EXPECT_EQ(Acquire(&prov, "new", CRYPT_NEWKEYSET), NTE_FAIL);
  EXPECT_EQ(Transcript(),
            (std::vector<std::string>{"GetUserPin -> pin", "PrintStatus 0x63C0 -> ok"}));
  // The log line shows the refusal went through the retry-count path.
  EXPECT_NE(Log().find("KivCspHelp_VerifyPin->ulRetryCnt][0xa000025]"), std::string::npos);
}

// A failure that is not about the PIN shows the general failure text and
// never the locked one.
TEST_F(PinTest, TransmitErrorShowsStatusZero) {
  Insert(Reader(0));
  const std::filesystem::path held = sim_.root() / "pin-dialog";
  Script({"hold " + held.string(), "pin 1234", "ok"});
  HCRYPTPROV prov = 0;
  std::uint32_t error = 0;
  std::thread acquiring([&] { error = Acquire(&prov, "new", CRYPT_NEWKEYSET); });
  while (!std::filesystem::exists(held)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  sim_.addFault(Reader(0), "transmit-error 0x80100016");
  // Removing the file lets the dialog go on with the scripted PIN.
  std::filesystem::remove(held);
  acquiring.join();
  EXPECT_EQ(error, NTE_FAIL);
  const std::vector<std::string> transcript = Transcript();
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[1], "PrintStatus 0x0 -> ok");
  EXPECT_NE(Log().find("KivCspHelp_VerifyPin->SKF_VerifyPIN"), std::string::npos);
  // SKF_VerifyPIN is logged but no retry count is, matching the 0x0 status shown instead of a 63Cx
  // one.
  EXPECT_EQ(Log().find("KivCspHelp_VerifyPin->ulRetryCnt"), std::string::npos);
  EXPECT_TRUE(Containers(Reader(0)).empty());
}

// While one thread sits in a dialog inside an export, an export of another
// thread on another context waits for it.
TEST_F(PinTest, ThreadInADialogKeepsOtherExportsWaiting) {
  Insert(Reader(0), TokenSetup{.containers = {"A"}});
  HCRYPTPROV first = 0;
  ASSERT_EQ(Acquire(&first, "A", 0), 0u);
  const std::filesystem::path held = sim_.root() / "pin-dialog";
  Script({"hold " + held.string(), "pin 1234"});
  HCRYPTPROV second = 0;
  // Preset to 1 so that a thread which never assigned is not taken for success.
  std::uint32_t error = 1;
  std::thread creating([&] { error = Acquire(&second, "B", CRYPT_NEWKEYSET); });
  while (!std::filesystem::exists(held)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Atomic because the asking thread writes it while this thread reads it.
  std::atomic<bool> answered{false};
  std::thread asking([&] {
    DWORD length = 0;
    KivCPGetProvParam(first, PP_NAME, nullptr, &length, 0);
    answered = true;
  });
  // 200 ms gives the asking thread time to answer if it were not blocked; if the flag is still
  // false, its call is waiting for the thread in the dialog.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered);
  std::filesystem::remove(held);
  creating.join();
  asking.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(KivCPReleaseContext(second, 0));
  EXPECT_TRUE(KivCPReleaseContext(first, 0));
}

}  // namespace
