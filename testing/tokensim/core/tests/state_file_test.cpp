// The state file: round trip of persistent and session state, atomic
// writing, and clean refusal of files that are cut short, garbled or odd.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <openssl/sha.h>

#include "test_support.h"
#include "tlv.h"

namespace tokensim::test {
namespace {

// A device key other than the default, so a successful authentication proves the stored key was
// kept.
constexpr std::array<std::uint8_t, 16> kOtherKey = {'k', 'e', 'y', '-', 'f', 'o', 'r', '-',
                                                    't', 'e', 's', 't', 'i', 'n', 'g', '!'};

Bytes readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads the whole file. A file that cannot be opened yields an empty vector.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::filesystem::path& file, const Bytes& bytes) {
  // Truncates first, so a shorter write leaves no old tail behind.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A state file around `body`, with a correct checksum, so that the tests
// reach the record checks behind it.
Bytes wrapBody(const Bytes& body, std::uint16_t version = 1) {
  // Layout: eight magic bytes, a two-byte big-endian version, a four-byte big-endian body length,
  // the body, then SHA-256 over everything before it. A 20-byte body gives 8+2+4+20+32 = 66 bytes.
  Bytes out{'T', 'S', 'I', 'M', 'C', 'A', 'R', 'D'};
  out.push_back(static_cast<std::uint8_t>(version >> 8));
  out.push_back(static_cast<std::uint8_t>(version));
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(body.size() >> shift));
  }
  out.insert(out.end(), body.begin(), body.end());
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(out.data(), out.size(), digest.data());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// The records of a minimal valid card, each overridable.
struct Fields {
  // Records 0x0001 to 0x0005, which recordsOf writes in this order.
  Bytes serial = textBytes("S1");
  Bytes label = textBytes("L1");
  Bytes key = Bytes(16, 0x33);
  // One-byte counters: 10 tries allowed and 10 left.
  Bytes maxTries{10};
  Bytes triesLeft{10};
};

TlvWriter recordsOf(const Fields& f) {
  TlvWriter w;
  w.add(0x0001, f.serial);
  w.add(0x0002, f.label);
  w.add(0x0003, f.key);
  w.add(0x0004, f.maxTries);
  w.add(0x0005, f.triesLeft);
  return w;
}

class StateFile : public TempDirTest {
 protected:
  std::filesystem::path file() const { return dir_ / "card.token"; }
};

TEST_F(StateFile, RoundTripKeepsPersistentAndSessionState) {
  FactorySettings settings;
  settings.serial = "SN-ROUNDTRIP-42";
  settings.label = "before";
  settings.devKey = kOtherKey;
  settings.sm1StandIn = true;
  auto card = Card::factory(settings);
  ASSERT_TRUE(authenticateDevice(card, kOtherKey));
  ASSERT_EQ(swOf(card.process(setLabel("after"))), 0x9000);
  // One wrong attempt, then a challenge left waiting.
  card.process(genRandom(8));
  ASSERT_EQ(swOf(card.process(devAuth(Bytes(16, 0)))), 0x63C9);
  // This challenge is left unanswered on purpose, so the save has a pending challenge to carry.
  const auto challenge = dataOf(card.process(genRandom(8)));
  const auto infoBefore = card.process(getDevInfo());
  const auto describedBefore = card.describe();
  ASSERT_TRUE(card.save(file()));

  auto loaded = Card::load(file());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->describe(), describedBefore);
  EXPECT_EQ(loaded->process(getDevInfo()), infoBefore);
  // Works only if both the device key and the pending challenge came through the file.
  EXPECT_EQ(swOf(loaded->process(devAuth(hostCryptogram(kOtherKey, challenge)))), 0x9000)
      << "device key and challenge kept";
  EXPECT_NE(loaded->describe().find("device authenticated"), std::string::npos);
  EXPECT_NE(loaded->describe().find("10 of 10"), std::string::npos);
}

TEST_F(StateFile, SessionStateSurvivesSaveButNotReset) {
  auto card = Card::factory({});
  const auto challenge = dataOf(card.process(genRandom(8)));
  ASSERT_TRUE(card.save(file()));
  auto loaded = Card::load(file());
  ASSERT_TRUE(loaded);
  loaded->reset();
  // Loading keeps the challenge, but the reset clears it, so the same cryptogram now meets 6985.
  EXPECT_EQ(swOf(loaded->process(devAuth(hostCryptogram(kDefaultDevKey, challenge)))), 0x6985)
      << "the challenge went with the reset";
}

TEST_F(StateFile, SaveReplacesTheFileAndLeavesNoTemporaryBehind) {
  ASSERT_TRUE(Card::factory({}).save(file()));
  FactorySettings other;
  other.serial = "SECOND";
  ASSERT_TRUE(Card::factory(other).save(file()));
  // Only one entry after two saves to the same path, so no temporary file was left next to it.
  std::vector<std::filesystem::path> entries(std::filesystem::directory_iterator(dir_), {});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], file());
  auto loaded = Card::load(file());
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->describe().find("SECOND"), std::string::npos);
}

// A save that would write the same bytes to the same file again leaves the
// file alone; a change, another file or a removed file is written.
TEST_F(StateFile, UnchangedStateIsNotWrittenAgain) {
  // Inode of the file, or 0 when stat fails. A save that writes yields a new inode, so an
  // unchanged inode means nothing was written.
  const auto inode = [](const std::filesystem::path& f) {
    struct stat st {};
    return ::stat(f.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto card = Card::factory({});
  ASSERT_TRUE(card.save(file()));
  const ino_t first = inode(file());
  ASSERT_NE(first, ino_t{0});
  // GET DEV INFO changes no saved state, so the next save must not write.
  card.process(getDevInfo());
  ASSERT_TRUE(card.save(file()));
  EXPECT_EQ(inode(file()), first) << "nothing changed: no new file";

  card.process(genRandom(8));  // a new challenge is new state
  ASSERT_TRUE(card.save(file()));
  const ino_t second = inode(file());
  EXPECT_NE(second, first);

  // The state equals the last save, yet the file is gone, so the save must write it again.
  std::filesystem::remove(file());
  ASSERT_TRUE(card.save(file()));
  EXPECT_TRUE(Card::load(file())) << "a removed file is written again";

  const auto elsewhere = dir_ / "copy.token";
  ASSERT_TRUE(card.save(elsewhere));
  EXPECT_TRUE(Card::load(elsewhere)) << "another file is written";
}

TEST_F(StateFile, SaveIntoAMissingFolderFails) {
  EXPECT_FALSE(Card::factory({}).save(dir_ / "no-such-folder" / "card.token"));
}

TEST_F(StateFile, LoadOfAMissingFileSaysWhy) {
  std::string error;
  EXPECT_FALSE(Card::load(file(), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(StateFile, EveryTruncationIsRefused) {
  auto card = Card::factory({});
  // The getResponse procedure holds the answer, which puts a nested record into the file.
  card.process(genRandom(8), AnswerProcedure::getResponse);  // a nested record too
  ASSERT_TRUE(card.save(file()));
  const Bytes whole = readAll(file());
  ASSERT_GT(whole.size(), 50u);
  const auto cut = dir_ / "cut.token";
  // Every prefix from 0 to size-1 bytes must be refused with an error message, including the empty
  // file.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    writeAll(cut, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
    std::string error;
    EXPECT_FALSE(Card::load(cut, &error)) << "prefix of " << n << " bytes";
    EXPECT_FALSE(error.empty());
  }
}

TEST_F(StateFile, EveryFlippedByteIsRefused) {
  ASSERT_TRUE(Card::factory({}).save(file()));
  const Bytes whole = readAll(file());
  const auto bad = dir_ / "bad.token";
  for (std::size_t i = 0; i < whole.size(); ++i) {
    Bytes garbled = whole;
    // XOR with 0x5A changes every byte, so each position in the head, body and checksum is tested.
    garbled[i] ^= 0x5A;
    writeAll(bad, garbled);
    EXPECT_FALSE(Card::load(bad)) << "byte " << i;
  }
  Bytes longer = whole;
  // One extra byte must also be refused, even though every stored byte is intact.
  longer.push_back(0);
  writeAll(bad, longer);
  EXPECT_FALSE(Card::load(bad)) << "trailing byte";
}

// Each case gets a correct checksum from wrapBody, so only the checks on the records themselves
// can refuse it.
TEST_F(StateFile, RecordChecksBehindAValidChecksum) {
  const auto withRecord = [](TlvWriter w, std::uint16_t tag, const Bytes& value) {
    w.add(tag, value);
    return w.bytes();
  };
  Fields shortKey;
  shortKey.key = Bytes(15, 1);
  Fields longLabel;
  longLabel.label = Bytes(33, 'x');
  Fields overCounted;
  overCounted.triesLeft = {11};
  Fields noTries;
  noTries.maxTries = {0};
  Fields wideCounter;
  wideCounter.maxTries = {0, 10};

  TlvWriter noSerial;
  noSerial.add(0x0002, textBytes("L"));
  noSerial.add(0x0003, Bytes(16, 0));
  noSerial.add(0x0004, Bytes{10});
  noSerial.add(0x0005, Bytes{10});

  Bytes cutRecord = recordsOf({}).bytes();
  // A record head for tag 0x0002 that claims nine bytes, with only one byte following.
  cutRecord.insert(cutRecord.end(), {0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 'a'});

  TlvWriter badHeld;
  // The nested record under 0x8003 carries procedure 3 among otherwise plausible fields.
  badHeld.add(0x0001, Bytes{3});  // no such procedure
  badHeld.add(0x0002, Bytes{0x80, 0x50, 0, 0});
  badHeld.add(0x0004, Bytes{1, 2});
  badHeld.addU16(0x0005, 0x9000);

  const struct {
    const char* what;
    Bytes file;
  } cases[] = {
      {"not ours", Bytes(64, 'A')},
      {"newer format", wrapBody(recordsOf({}).bytes(), 2)},
      {"short device key", wrapBody(recordsOf(shortKey).bytes())},
      {"label over 32 bytes", wrapBody(recordsOf(longLabel).bytes())},
      {"more tries left than allowed", wrapBody(recordsOf(overCounted).bytes())},
      {"no tries at all", wrapBody(recordsOf(noTries).bytes())},
      {"two-byte counter", wrapBody(recordsOf(wideCounter).bytes())},
      {"missing serial", wrapBody(noSerial.bytes())},
      {"duplicate label", wrapBody(withRecord(recordsOf({}), 0x0002, textBytes("again")))},
      {"record running past the body", wrapBody(cutRecord)},
      {"unknown held procedure", wrapBody(withRecord(recordsOf({}), 0x8003, badHeld.bytes()))},
      {"flag that is not 0 or 1", wrapBody(withRecord(recordsOf({}), 0x8001, {2}))},
      {"challenge over 16 bytes", wrapBody(withRecord(recordsOf({}), 0x8002, Bytes(17, 1)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(file(), c.file);
    std::string error;
    EXPECT_FALSE(Card::load(file(), &error));
    EXPECT_FALSE(error.empty());
  }
}

// Unknown tags are skipped, whether long, above 0x0100 or in the 0x80xx range with an empty value,
// and the known records still load.
TEST_F(StateFile, RecordsOfALaterVersionAreSkipped) {
  TlvWriter later;
  later.add(0x0070, Bytes(100, 0xEE));
  later.add(0x0100, Bytes(3, 1));
  later.add(0x80FF, Bytes{});
  Bytes body = recordsOf({}).bytes();
  body.insert(body.end(), later.bytes().begin(), later.bytes().end());
  writeAll(file(), wrapBody(body));
  std::string error;
  auto card = Card::load(file(), &error);
  ASSERT_TRUE(card) << error;
  EXPECT_NE(card->describe().find("serial number: S1"), std::string::npos);
  // The optional records took their defaults: nothing held, not authenticated.
  EXPECT_EQ(card->process(Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}), (Bytes{0x69, 0x85}));
  const auto challenge = dataOf(card->process(genRandom(8)));
  // Fields{}.key is the device key written in the file, so authentication with it shows the
  // optional session records defaulted to not authenticated.
  EXPECT_EQ(swOf(card->process(devAuth(hostCryptogram(Fields{}.key, challenge)))), 0x9000);
}

}  // namespace
}  // namespace tokensim::test
