// The PIN road: verification by the challenge scheme with its retry
// counters, lock and unblock, protected change, PIN information, clearing
// the security state, and challenges that serve one command only.
#include <functional>

#include "host_side.h"

namespace tokensim::test {
namespace {

// Fixture that adds a check of whether the user PIN is verified; card_, app_ and the PIN helpers
// come from TokenTest.
class Pins : public TokenTest {
 protected:
  // Verified user PIN or not, seen through a command that needs it.
  bool userVerified() {
    // Creating a container is the probe, because that command answers 0x9000 only when the user
    // PIN is verified.
    const auto answer = card_.process(createContainer(app_, "probe"));
    if (swOf(answer) == 0x9000) {
      // Deleting the probe container leaves the card as it was, so a later probe can create the
      // same name again.
      card_.process(deleteContainer(app_, "probe"));
      return true;
    }
    // Any other status fails the test, so an unrelated error cannot pass as "not verified".
    EXPECT_EQ(swOf(answer), 0x6982);
    return false;
  }
};

TEST_F(Pins, RightPinVerifiesAndWrongPinCountsDown) {
  EXPECT_EQ(pinInfo(kUser), (Bytes{3, 3, 1}));
  EXPECT_EQ(pinInfo(kAdmin), (Bytes{5, 5, 1}));
  EXPECT_FALSE(userVerified());

  // A wrong try answers 0x63C0 plus the tries left: the user PIN allows 3, so one miss gives
  // 0x63C2.
  EXPECT_EQ(verify(kUser, "wrong"), 0x63C2);
  EXPECT_EQ(pinInfo(kUser), (Bytes{3, 2, 1}));
  EXPECT_EQ(verify(kUser, kUserPin), 0x9000);
  EXPECT_EQ(pinInfo(kUser), (Bytes{3, 3, 1})) << "a right PIN restores the counter";
  EXPECT_TRUE(userVerified());

  EXPECT_EQ(verify(kUser, "wrong"), 0x63C2);
  EXPECT_FALSE(userVerified()) << "a wrong attempt ends the earlier verification";
  EXPECT_EQ(pinInfo(kAdmin), (Bytes{5, 5, 1})) << "the other PIN is untouched";
  // The user PIN sent as the administrator PIN costs an administrator try, 5 down to 4, which
  // gives 0x63C4.
  EXPECT_EQ(verify(kAdmin, kUserPin), 0x63C4) << "each PIN has its own key";
  EXPECT_EQ(verify(kAdmin, kAdminPin), 0x9000);
  EXPECT_FALSE(userVerified()) << "the administrator is not the user";
}

TEST_F(Pins, LastWrongTryLocksAndUnblockOpensWithANewPin) {
  // Three misses count down 2, 1, 0; at 0 the PIN is locked.
  EXPECT_EQ(verify(kUser, "1"), 0x63C2);
  EXPECT_EQ(verify(kUser, "2"), 0x63C1);
  EXPECT_EQ(verify(kUser, "3"), 0x63C0);
  // A locked PIN answers 0x6983 and takes no try, so the counter stays at 0.
  EXPECT_EQ(verify(kUser, kUserPin), 0x6983) << "locked: even the right PIN";
  EXPECT_EQ(verify(kUser, "4"), 0x6983);
  EXPECT_EQ(pinInfo(kUser), (Bytes{3, 0, 1}));

  // Unblocking with a wrong administrator PIN costs an administrator try, and the user PIN stays
  // locked.
  EXPECT_EQ(sw(unblockPin(app_, "not-admin", "fresh-pin", challenge())), 0x63C4)
      << "the administrator PIN's counter takes the try";
  EXPECT_EQ(pinInfo(kAdmin), (Bytes{5, 4, 1}));
  EXPECT_EQ(pinInfo(kUser), (Bytes{3, 0, 1}));

  // A right unblock refills both counters and installs the new user PIN.
  EXPECT_EQ(sw(unblockPin(app_, kAdminPin, "fresh-pin", challenge())), 0x9000);
  EXPECT_EQ(pinInfo(kAdmin), (Bytes{5, 5, 1}));
  EXPECT_EQ(pinInfo(kUser), (Bytes{3, 3, 0})) << "new PIN, full counter, no longer the default";
  // The old user PIN is now just a wrong PIN: 3 tries down to 2.
  EXPECT_EQ(verify(kUser, kUserPin), 0x63C2);
  EXPECT_EQ(verify(kUser, "fresh-pin"), 0x9000);
}

TEST_F(Pins, BlockedAdministratorPinCannotUnblock) {
  // Counts down from 4 because each wrong administrator PIN costs one of its 5 tries; the break at
  // 0 comes before the decrement so the unsigned counter never wraps.
  for (std::uint16_t left = 4;; --left) {
    ASSERT_EQ(sw(unblockPin(app_, "nope", "x", challenge())), 0x63C0 | left);
    if (left == 0) break;
  }
  // With its counter at 0, the administrator PIN is refused even when right, on unblock and on
  // verify alike.
  EXPECT_EQ(sw(unblockPin(app_, kAdminPin, "x", challenge())), 0x6983);
  EXPECT_EQ(verify(kAdmin, kAdminPin), 0x6983);
}

TEST_F(Pins, ChangeSetsTheNewPinOfEitherType) {
  const struct {
    std::uint8_t type;
    std::string_view oldPin;
    std::uint8_t tries;
  } cases[] = {{kUser, kUserPin, 3}, {kAdmin, kAdminPin, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.type});
    // The new PIN holds the type digit and at least 29 characters, so each type gets its own
    // value.
    const std::string newPin = "changed-" + std::to_string(c.type) + std::string(20, 'p');
    ASSERT_EQ(verify(c.type, c.oldPin), 0x9000);  // as the host does before changing
    EXPECT_EQ(sw(changePin(app_, c.type, c.oldPin, newPin, challenge())), 0x9000);
    // After a change the counter is full and the default flag is cleared.
    EXPECT_EQ(pinInfo(c.type), (Bytes{c.tries, c.tries, 0}));
    // The old PIN now costs one try, leaving tries - 1.
    EXPECT_EQ(verify(c.type, c.oldPin), 0x63C0 | (c.tries - 1));
    EXPECT_EQ(verify(c.type, newPin), 0x9000);
  }
}

TEST_F(Pins, ChangeWithTheWrongOldPinIsAWrongTry) {
  // A wrong old PIN counts like a wrong verify (3 down to 2), and the PIN stays as it was.
  EXPECT_EQ(sw(changePin(app_, kUser, "guess", "new", challenge())), 0x63C2);
  EXPECT_EQ(pinInfo(kUser), (Bytes{3, 2, 1}));
  EXPECT_EQ(verify(kUser, kUserPin), 0x9000) << "the PIN did not change";
}

TEST_F(Pins, TamperedProtectedCommandsAreRefused) {
  // Key from the current user PIN, used below to build hand-made change commands that carry a
  // valid MAC.
  const auto key = pinKey(kUserPin);
  // Class 0x84 and INS 0x16 with P2 naming the user PIN, then a zero byte and a two-byte Lc: a
  // 7-byte extended header.
  const auto header = [](std::size_t lc) {
    return Bytes{0x84, 0x16, 0x00, kUser, 0x00, static_cast<std::uint8_t>(lc >> 8),
                 static_cast<std::uint8_t>(lc)};
  };
  // A block with the right MAC whose content is no PIN block.
  const auto macOver = [&](const Bytes& encrypted, const Bytes& c) {
    const Bytes data = cat({idBytes(app_), encrypted});
    // The 4-byte MAC covers the header and data and is appended, so Lc counts data plus MAC.
    return cat({header(data.size() + 4), data, pinMac(key, c, cat({header(data.size() + 4), data}))});
  };

  struct Case {
    const char* what;
    // Each builder gets the challenge issued just before it, because a challenge serves one
    // command only.
    std::function<Bytes(const Bytes& challenge)> build;
    std::uint16_t sw;
  };
  const Case cases[] = {
      {"block changed after the MAC",
       [&](const Bytes& c) {
         auto apdu = changePin(app_, kUser, kUserPin, "new", c);
         // Offset 9 is the first byte after the 7-byte header and 2-byte AppID, which is the
         // encrypted block; the MAC no longer matches, so the card counts a wrong try.
         apdu[9] ^= 0x01;
         return apdu;
       },
       0x63C2},
      {"MAC changed",
       [&](const Bytes& c) {
         auto apdu = changePin(app_, kUser, kUserPin, "new", c);
         apdu.back() ^= 0x80;
         return apdu;
       },
       0x63C2},
      {"MAC over another challenge",
       [&](const Bytes&) { return changePin(app_, kUser, kUserPin, "new", Bytes(8, 0)); }, 0x63C2},
      {"padding wrong under a right MAC",
       [&](const Bytes& c) { return macOver(sm4(EVP_sm4_ecb(), key, nullptr, Bytes(16, 0x11)), c); },
       0x6A80},
      {"length field beyond the block",
       [&](const Bytes& c) {
         Bytes plain = pinBlock(textBytes("abc"));
         // A length byte of 20 claims more than the block holds.
         plain[0] = 20;
         return macOver(sm4(EVP_sm4_ecb(), key, nullptr, plain), c);
       },
       0x6A80},
      {"empty new PIN", [&](const Bytes& c) { return changePin(app_, kUser, kUserPin, "", c); }, 0x6A80},
      {"block not whole",
       [&](const Bytes& c) {
         auto apdu = changePin(app_, kUser, kUserPin, "new", c);
         apdu.erase(apdu.begin() + 9);
         // After dropping one byte, Lc at index 6 is recomputed as the size minus the 7-byte
         // header, so the card sees a consistent frame whose encrypted part is not whole blocks.
         apdu[6] = static_cast<std::uint8_t>(apdu.size() - 7);
         return apdu;
       },
       0x6700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset clears verification and the verify below restores the counter, so each case starts
    // from the same state; the last check shows no case changed the PIN.
    card_.reset();
    ASSERT_EQ(verify(kUser, kUserPin), 0x9000);
    EXPECT_EQ(sw(c.build(challenge())), c.sw);
    EXPECT_EQ(verify(kUser, kUserPin), 0x9000) << "the PIN is still the old one";
  }
}

TEST_F(Pins, ChallengeServesOneCommandOnly) {
  const auto c = challenge();
  EXPECT_EQ(sw(verifyPin(app_, kUser, kUserPin, c)), 0x9000);
  // The used challenge is refused with 0x6985 and, as the next line shows, costs no try.
  EXPECT_EQ(sw(verifyPin(app_, kUser, kUserPin, c)), 0x6985) << "used up";
  EXPECT_EQ(pinInfo(kUser), (Bytes{3, 3, 1})) << "a refused replay is no try";

  // Asking for a new challenge replaces the pending one, so the stale MAC fails and counts as a
  // wrong try.
  const auto stale = challenge();
  challenge();
  EXPECT_EQ(sw(verifyPin(app_, kUser, kUserPin, stale)), 0x63C2) << "only the latest counts";

  const auto forChange = challenge();
  EXPECT_EQ(sw(verifyPin(app_, kUser, kUserPin, forChange)), 0x9000);
  // The verify has already consumed forChange, so change and unblock both refuse it.
  EXPECT_EQ(sw(changePin(app_, kUser, kUserPin, "new", forChange)), 0x6985);
  EXPECT_EQ(sw(unblockPin(app_, kAdminPin, "new", forChange)), 0x6985);

  // genRandom(16) leaves a 16-byte challenge pending; the command then carries only the first 16
  // bytes of the encrypted PIN block and is refused with 0x6985.
  const auto longRandom = data(genRandom(16));
  const auto twoBlocks = encryptedPinBlock(pinKey(kUserPin), longRandom);
  EXPECT_EQ(sw(ext3(0x80, 0x18, 0, kUser, cat({idBytes(app_), Bytes(twoBlocks.begin(), twoBlocks.begin() + 16)}))),
            0x6985)
      << "16 random bytes do not fit a one-block PIN block";

  const auto c2 = challenge();
  // 17 bytes is a wrong length; the next line shows the refused command still consumed c2.
  EXPECT_EQ(sw(ext3(0x80, 0x18, 0, kUser, Bytes(17, 0))), 0x6700);
  EXPECT_EQ(sw(verifyPin(app_, kUser, kUserPin, c2)), 0x6985) << "a malformed attempt uses it up too";
}

TEST_F(Pins, ClearSecureStateAndResetForgetVerifiedPins) {
  ASSERT_EQ(verify(kUser, kUserPin), 0x9000);
  ASSERT_TRUE(userVerified());
  EXPECT_EQ(sw(clearSecureState(app_)), 0x9000);
  EXPECT_FALSE(userVerified());

  ASSERT_EQ(verify(kUser, kUserPin), 0x9000);
  // Reset forgets the verification like clearSecureState does, but the retry counters survive it.
  card_.reset();
  EXPECT_FALSE(userVerified());
  EXPECT_EQ(pinInfo(kUser), (Bytes{3, 3, 1})) << "counters are persistent";
}

TEST_F(Pins, MalformedPinCommandsAreRefused) {
  // An AppID that matches no application on this card.
  const AppId missing{0x7F, 0x7F};
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } cases[] = {
      {"verify: no such application", verifyPin(missing, kUser, kUserPin, Bytes(8, 0)), 0x6A88},
      {"verify: PIN type 2", ext3(0x80, 0x18, 0, 2, Bytes(18, 0)), 0x6A86},
      {"verify: P1 not 0", ext3(0x80, 0x18, 1, kUser, Bytes(18, 0)), 0x6A86},
      {"verify: 17 bytes", ext3(0x80, 0x18, 0, kUser, Bytes(17, 0)), 0x6700},
      {"info: no such application", getPinInfo(missing, kUser), 0x6A88},
      {"info: PIN type 2", ext4(0x80, 0x14, 0, 2, idBytes(app_), 3), 0x6A86},
      {"info: no AppID", ext4(0x80, 0x14, 0, kUser, {}, 3), 0x6700},
      {"info: Le below 3", ext4(0x80, 0x14, 0, kUser, idBytes(app_), 2), 0x6700},
      {"change: no such application", changePin(missing, kUser, kUserPin, "n", Bytes(8, 0)), 0x6A88},
      {"unblock: P2 not 0", ext3(0x84, 0x1A, 0, 1, Bytes(22, 0)), 0x6A86},
      {"unblock: too short", ext3(0x84, 0x1A, 0, 0, Bytes(21, 0)), 0x6700},
      {"clear: no such application", clearSecureState(missing), 0x6A88},
      {"clear: three bytes", ext3(0x80, 0x1C, 0, 0, Bytes(3, 0)), 0x6700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh challenge before each case, so each refusal comes from the case's own fault and not
    // from a missing challenge.
    challenge();
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
  // None of the malformed commands cost a try.
  EXPECT_EQ(pinInfo(kUser), (Bytes{3, 3, 1}));
  EXPECT_EQ(pinInfo(kAdmin), (Bytes{5, 5, 1}));
}

}  // namespace
}  // namespace tokensim::test
