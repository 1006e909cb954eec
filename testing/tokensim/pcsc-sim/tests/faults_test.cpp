// Injected faults: each kind once, their order, and the answers held back
// by the 61xx / 6Cxx procedures.
#include "sim_test_support.h"

namespace pcscsim_test {
namespace {

using tokensim::testkit::TraceLine;

// Which PC/SC call a fault case drives through FaultTest::run.
enum class Operation { establish, list, connect, transmit };

// One parameter of FaultTest: a line written into a faults file, and what the next `times` calls
// of `operation` should return once that line is in place.
struct FaultCase {
  const char* name;
  const char* reader;  // whose faults file; "" for the folder-wide one
  const char* line;
  Operation operation;
  int times;            // how many calls the fault affects
  LONG result;          // of each of those calls
  Bytes answer;         // of a transmit that succeeds
  bool commandTraced;   // whether the card saw the command
};

// Answer faults replace the card's reply: a held 61xx or 6Cxx answer, a reply cut to 0 or 1 byte,
// or a given status word. Error faults make the call itself return the code. "connect-error
// 8010000C", written without 0x, still gives SCARD_E_NO_SMARTCARD. "answer status 6A88 50" names
// instruction 0x50, which is GET RANDOM's second byte, so it fires on kGetRandom8. Establish
// errors work from the folder-wide file ("") and from the reader's file.
const FaultCase kFaultCases[] = {
    {"getresponse", kReader, "answer getresponse", Operation::transmit, 1, SCARD_S_SUCCESS, {0x61, 0x08}, true},
    {"wronglength", kReader, "answer wronglength", Operation::transmit, 1, SCARD_S_SUCCESS, {0x6C, 0x08}, true},
    {"short0", kReader, "answer short 0", Operation::transmit, 1, SCARD_S_SUCCESS, {}, true},
    {"short1", kReader, "answer short 1", Operation::transmit, 1, SCARD_S_SUCCESS, {0x90}, true},
    {"status", kReader, "answer status 6982", Operation::transmit, 1, SCARD_S_SUCCESS, {0x69, 0x82}, true},
    {"statusForIns", kReader, "answer status 6A88 50", Operation::transmit, 1, SCARD_S_SUCCESS, {0x6A, 0x88},
     true},
    {"transmitError", kReader, "transmit-error 0x80100013", Operation::transmit, 1, SCARD_F_COMM_ERROR, {}, false},
    {"transmitRemoved", kReader, "transmit-error 0x80100069", Operation::transmit, 1, SCARD_W_REMOVED_CARD, {},
     false},
    {"connectError", kReader, "connect-error 0x8010000B", Operation::connect, 1, SCARD_E_SHARING_VIOLATION, {},
     false},
    {"connectErrorNoCard", kReader, "connect-error 8010000C", Operation::connect, 1, SCARD_E_NO_SMARTCARD, {},
     false},
    {"connectSharing", kReader, "connect-sharing 3", Operation::connect, 3, SCARD_E_SHARING_VIOLATION, {}, false},
    {"establishError", "", "establish-error 0x8010001D", Operation::establish, 1, SCARD_E_NO_SERVICE, {}, false},
    {"establishErrorReaderFile", kReader, "establish-error 0x80100001", Operation::establish, 1,
     SCARD_F_INTERNAL_ERROR, {}, false},
    {"listError", kReader, "list-error 0x8010002E", Operation::list, 1, SCARD_E_NO_READERS_AVAILABLE, {}, false},
};

// Lets gtest print a failing parameter as its fault line instead of raw struct bytes.
void PrintTo(const FaultCase& k, std::ostream* out) { *out << k.line; }

// Each parameter gets a fresh token, a context, a shared T=1 handle and a trace, and then exactly
// one fault line.
class FaultTest : public SimTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // One call of the operation: its result, and the answer of a transmit.
  Answer run(Operation operation, SCARDHANDLE card) {
    // establish and connect open their own context or handle and release it on success, so
    // repeated runs leave nothing behind and `card` stays connected. list only asks for the size,
    // with a null buffer. The final return is reached only for a value outside the enum.
    switch (operation) {
      case Operation::establish: {
        SCARDCONTEXT c = 0;
        const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
        if (rv == SCARD_S_SUCCESS) SCardReleaseContext(c);
        return {rv, {}};
      }
      case Operation::list: {
        DWORD size = 0;
        return {SCardListReaders(context_, nullptr, nullptr, &size), {}};
      }
      case Operation::connect: {
        SCARDHANDLE other = 0;
        DWORD protocol = 0;
        const LONG rv = SCardConnect(context_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &other, &protocol);
        if (rv == SCARD_S_SUCCESS) SCardDisconnect(other, SCARD_LEAVE_CARD);
        return {rv, {}};
      }
      case Operation::transmit:
        return transmit(card, kGetRandom8);
    }
    return {SCARD_F_UNKNOWN_ERROR, {}};
  }

  // Used by the list and connect operations. The test sets it before the first call of run.
  SCARDCONTEXT context_ = 0;
};

TEST_P(FaultTest, AffectsItsOperationOnceThenGoes) {
  const FaultCase& k = GetParam();
  sim.insert(kReader);
  // The context and handle are made before the fault is added, so the fixture's own connect cannot
  // use up a connect fault. The trace starts only after the connect.
  context_ = context();
  const SCARDHANDLE card = connect(context_);
  sim.enableTrace(kReader);
  sim.addFault(k.reader, k.line);

  // A connect-sharing 3 case loops three times. The bytes are compared only on success, because
  // transmit() clears them when the call fails.
  for (int i = 0; i < k.times; ++i) {
    SCOPED_TRACE(i);
    const Answer answer = run(k.operation, card);
    EXPECT_EQ(answer.result, k.result);
    if (answer.result == SCARD_S_SUCCESS) {
      EXPECT_EQ(answer.bytes, k.answer);
    }
  }
  // After `times` calls, the line must be gone from the pending faults.
  EXPECT_TRUE(sim.pendingFaults(k.reader).empty());

  const auto traced = sim.trace(kReader);
  // For answer faults, the trace holds the command once and the substituted reply; for "short 0"
  // that reply is empty. For error faults, the trace stays empty because the card never saw the
  // command.
  if (k.commandTraced) {
    const std::vector<TraceLine> expected = {{'>', kGetRandom8}, {'<', k.answer}};
    EXPECT_EQ(traced, expected);
  } else {
    EXPECT_TRUE(traced.empty());
  }

  // Back to normal.
  EXPECT_EQ(run(k.operation, card).result, SCARD_S_SUCCESS);
  const Answer random = transmit(card, kGetRandom8);
  EXPECT_EQ(random.bytes.size(), 10u);
  EXPECT_EQ(statusWord(random.bytes), 0x9000);
}

// Test names come from `name`, for example
// Kinds/FaultTest.AffectsItsOperationOnceThenGoes/getresponse.
INSTANTIATE_TEST_SUITE_P(Kinds, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 61 08 means 8 bytes are held back. GET RESPONSE with Le 08 fetches them: 8 bytes plus 9000 is
// 10. 6C 08 names the right length, and the command is resent with that Le.
TEST_F(SimTest, HeldAnswersAreFetchedByGetResponseAndByResend) {
  sim.insert(kReader);
  const SCARDHANDLE card = connect(context());
  sim.enableTrace(kReader);
  const Bytes getResponse = {0x00, 0xC0, 0x00, 0x00, 0x08};
  // Same instruction 0x50, but with a one-byte Le of 8, the length that 6C 08 named.
  const Bytes resend = {0x80, 0x50, 0x00, 0x00, 0x08};

  sim.addFault(kReader, "answer getresponse");
  ASSERT_EQ(transmit(card, kGetRandom8).bytes, (Bytes{0x61, 0x08}));
  const Answer fetched = transmit(card, getResponse);
  ASSERT_EQ(fetched.bytes.size(), 10u);
  EXPECT_EQ(statusWord(fetched.bytes), 0x9000);

  sim.addFault(kReader, "answer wronglength");
  ASSERT_EQ(transmit(card, kGetRandom8).bytes, (Bytes{0x6C, 0x08}));
  const Answer resent = transmit(card, resend);
  ASSERT_EQ(resent.bytes.size(), 10u);
  EXPECT_EQ(statusWord(resent.bytes), 0x9000);

  // Both procedures appear as two full exchanges in the trace, with the fetched and resent replies
  // recorded as the caller saw them.
  const std::vector<TraceLine> expected = {
      {'>', kGetRandom8}, {'<', {0x61, 0x08}}, {'>', getResponse}, {'<', fetched.bytes},
      {'>', kGetRandom8}, {'<', {0x6C, 0x08}}, {'>', resend},      {'<', resent.bytes},
  };
  EXPECT_EQ(sim.trace(kReader), expected);
}

// A short answer stands for a broken exchange: the card does not act.
TEST_F(SimTest, ShortAnswerLeavesTheCardUntouched) {
  sim.insert(kReader);
  const SCARDHANDLE card = connect(context());
  // Setting the label needs device authentication.
  const Answer challenge = transmit(card, kGetRandom8);
  ASSERT_EQ(statusWord(challenge.bytes), 0x9000);
  ASSERT_EQ(transmit(card, devAuthCommand(challenge.bytes)).bytes, (Bytes{0x90, 0x00}));
  // CLA 80, INS 02, P1 P2 00 00, an extended Lc of 00 00 04, then the four label bytes.
  const Bytes setLabel = {0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 'N', 'E', 'W', 'L'};
  sim.addFault(kReader, "answer short 1");
  // The reply is cut to the single byte 0x90.
  ASSERT_EQ(transmit(card, setLabel).bytes, (Bytes{0x90}));
  const Answer info = transmit(card, kGetDevInfo);
  ASSERT_EQ(statusWord(info.bytes), 0x9000);
  const std::string_view label = "NEWL";
  // The label is absent from the device info, so the card did not apply the command.
  EXPECT_EQ(std::search(info.bytes.begin(), info.bytes.end(), label.begin(), label.end()), info.bytes.end());

  // The same command now succeeds, and the device authentication done earlier still holds.
  ASSERT_EQ(statusWord(transmit(card, setLabel).bytes), 0x9000);
  const Answer changed = transmit(card, kGetDevInfo);
  EXPECT_NE(std::search(changed.bytes.begin(), changed.bytes.end(), label.begin(), label.end()), changed.bytes.end());
}

// A status fault with an instruction byte waits for a command of that byte;
// the card does not act on the command it answers.
TEST_F(SimTest, StatusFaultWaitsForItsInstruction) {
  sim.insert(kReader);
  const SCARDHANDLE card = connect(context());
  const Answer challenge = transmit(card, kGetRandom8);
  ASSERT_EQ(transmit(card, devAuthCommand(challenge.bytes)).bytes, (Bytes{0x90, 0x00}));
  const Bytes setLabel = {0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 'N', 'E', 'W', 'L'};
  // Status 6982 is tied to instruction 0x02. GET RANDOM (0x50) and GET DEV INFO (0x04) pass, and
  // the fault stays pending.
  sim.addFault(kReader, "answer status 6982 02");
  EXPECT_EQ(statusWord(transmit(card, kGetRandom8).bytes), 0x9000);
  EXPECT_EQ(statusWord(transmit(card, kGetDevInfo).bytes), 0x9000);
  EXPECT_EQ(sim.pendingFaults(kReader).size(), 1u);
  // SET LABEL gets 6982 in place of its real reply, and the label is not written.
  EXPECT_EQ(transmit(card, setLabel).bytes, (Bytes{0x69, 0x82}));
  EXPECT_TRUE(sim.pendingFaults(kReader).empty());
  const std::string_view label = "NEWL";
  const Answer info = transmit(card, kGetDevInfo);
  EXPECT_EQ(std::search(info.bytes.begin(), info.bytes.end(), label.begin(), label.end()), info.bytes.end());
  // Malformed status lines name no fault and are never used.
  std::size_t kept = 0;
  for (const char* line : {"answer status", "answer status 16982", "answer status 6982 100",
                           "answer status 69 82 00", "answer status zz"}) {
    SCOPED_TRACE(line);
    sim.addFault(kReader, line);
    EXPECT_EQ(statusWord(transmit(card, kGetRandom8).bytes), 0x9000);
    EXPECT_EQ(sim.pendingFaults(kReader).size(), ++kept);
  }
}

// "after N" lets N commands it concerns pass first; "pull" takes the token
// out before its command reaches the card, which keeps what it held and
// comes back with its volatile state cleared.
TEST_F(SimTest, AfterCountsItsCommandsAndPullTakesTheTokenOut) {
  sim.insert(kReader);
  const SCARDHANDLE card = connect(context());
  const Answer challenge = transmit(card, kGetRandom8);
  ASSERT_EQ(transmit(card, devAuthCommand(challenge.bytes)).bytes, (Bytes{0x90, 0x00}));
  const auto label = [](char c) {
    return Bytes{0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 'L', 'A', 'B', static_cast<std::uint8_t>(c)};
  };
  const auto labelShown = [&](char c) {
    const Answer info = transmit(card, kGetDevInfo);
    const Bytes want = {'L', 'A', 'B', static_cast<std::uint8_t>(c)};
    return std::search(info.bytes.begin(), info.bytes.end(), want.begin(), want.end()) != info.bytes.end();
  };
  // "after 2" counts only commands with instruction 0x02. label('1') brings it to "after 1", GET
  // DEV INFO is not counted, label('2') passes as well, and label('3') gets 6982.
  sim.addFault(kReader, "answer status 6982 02 after 2");
  EXPECT_EQ(statusWord(transmit(card, label('1')).bytes), 0x9000);
  EXPECT_EQ(statusWord(transmit(card, kGetDevInfo).bytes), 0x9000);  // not its instruction
  EXPECT_EQ(sim.pendingFaults(kReader), std::vector<std::string>{"answer status 6982 02 after 1"});
  EXPECT_EQ(statusWord(transmit(card, label('2')).bytes), 0x9000);
  EXPECT_EQ(transmit(card, label('3')).bytes, (Bytes{0x69, 0x82}));
  EXPECT_TRUE(sim.pendingFaults(kReader).empty());
  // Label 2 is shown, so the faulted label('3') was not applied.
  EXPECT_TRUE(labelShown('2'));

  // With "after 1", label('4') passes and label('5') triggers the pull. The transmit reports the
  // card as removed, and the token file is gone.
  sim.addFault(kReader, "pull 02 after 1");
  EXPECT_EQ(statusWord(transmit(card, label('4')).bytes), 0x9000);
  Bytes buffer(64);
  DWORD length = buffer.size();
  const Bytes five = label('5');
  EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, five.data(), five.size(), nullptr, buffer.data(), &length),
            SCARD_W_REMOVED_CARD);
  EXPECT_FALSE(std::filesystem::exists(sim.tokenFile(kReader)));
  // putBack fails for a reader that has no pulled token.
  EXPECT_FALSE(sim.putBack("no such reader"));
  ASSERT_TRUE(sim.putBack(kReader));
  DWORD protocol = 0;
  // The handle needs a reconnect after the pull before it works again.
  ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
            SCARD_S_SUCCESS);
  // Label 4, written before the pull, survives in the token.
  EXPECT_TRUE(labelShown('4'));
  // The power went with the token: the device must authenticate again.
  EXPECT_NE(statusWord(transmit(card, label('6')).bytes), 0x9000);
  // A malformed count names no fault.
  sim.addFault(kReader, "pull after x");
  EXPECT_EQ(statusWord(transmit(card, kGetDevInfo).bytes), 0x9000);
  EXPECT_EQ(sim.pendingFaults(kReader).size(), 1u);
}

// Four lines are queued in this order: short 0, an unknown line, connect-sharing 1, and
// getresponse.
TEST_F(SimTest, FaultsAreTakenInOrderByTheOperationTheyConcern) {
  sim.insert(kReader);
  sim.insert("QMX CCID KEY 0 01 00");
  const SCARDCONTEXT c = context();
  sim.addFault(kReader, "answer short 0");
  sim.addFault(kReader, "no such fault");
  sim.addFault(kReader, "connect-sharing 1");
  sim.addFault(kReader, "answer getresponse");

  // The other reader's exchanges are not touched.
  const SCARDHANDLE other = connect(c, "QMX CCID KEY 0 01 00");
  EXPECT_EQ(transmit(other, kGetRandom8).bytes.size(), 10u);

  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  // The connect meets connect-sharing 1 even though "answer short 0" comes first: a fault for
  // another operation does not block it.
  EXPECT_EQ(SCardConnect(c, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_E_SHARING_VIOLATION);
  card = connect(c);
  // Transmits then take their faults in file order: first the empty reply, then 61 08, then a
  // normal 10-byte answer.
  EXPECT_EQ(transmit(card, kGetRandom8).bytes, Bytes{});
  EXPECT_EQ(transmit(card, kGetRandom8).bytes, (Bytes{0x61, 0x08}));
  EXPECT_EQ(transmit(card, kGetRandom8).bytes.size(), 10u);
  // A line that names no fault is never used.
  EXPECT_EQ(sim.pendingFaults(kReader), std::vector<std::string>{"no such fault"});
}

}  // namespace
}  // namespace pcscsim_test
