// Pairing the PKCS#11 and SKF views of tokens by serial number, on
// recording device objects: which views end up together, which stand alone,
// which are dropped, and the partner search of an insertion.
#include "devices/device_pairing.h"
#include "devices/tests/recording_device.h"

#include <gtest/gtest.h>

namespace tessmoor::testing {
namespace {

// One view handed to pairing: the serial its device reports and what its connect call returns.
struct View {
  std::string serial;
  // 0 lets the view connect. Any other result makes pairing drop the view and destroy it, as the
  // 0x8100004E cases show.
  KeyManagerResult connect = 0;
};

// What one device holds: the serials of its views ("-" for none) and its
// default side.
struct Made {
  // This holds "slotN" rather than a serial, because Pair gives PKCS#11 views slots in list order;
  // "-" means the device has no such view.
  std::string p11;
  std::string skf;
  // The device's DefaultSdkType(). A lone PKCS#11 view asked for an SKF default reports 0.
  uint32_t defaultType;
  bool operator==(const Made&) const = default;
};

// Lets gtest print both sides of a failed comparison of Made values.
std::ostream& operator<<(std::ostream& out, const Made& m) {
  return out << "{p11 " << m.p11 << ", skf " << m.skf << ", default " << m.defaultType << "}";
}

// The devices made are kept in `keep`, so `destroyed` counts only the
// views pairing dropped.
std::vector<Made> Pair(const std::vector<View>& p11, const std::vector<View>& skf, uint32_t defaultType,
                       int* destroyed, std::vector<std::shared_ptr<CDevice>>* keep) {
  DeviceObjects p11Objects;
  DeviceObjects skfObjects;
  // Slots count from 1 in list order, so "slot2" in an expectation names the second PKCS#11 view
  // passed in.
  uint32_t slot = 1;
  for (const View& v : p11) {
    auto d = std::make_unique<RecordingDevice>(SDK_TYPE_PKCS11, v.serial, nullptr, nullptr, "", slot++);
    d->connectResult = v.connect;
    d->destroyed_ = destroyed;
    p11Objects.push_back(std::move(d));
  }
  for (const View& v : skf) {
    auto d = std::make_unique<RecordingDevice>(SDK_TYPE_SKF, v.serial, nullptr, nullptr, "R" + v.serial);
    d->connectResult = v.connect;
    d->destroyed_ = destroyed;
    skfObjects.push_back(std::move(d));
  }
  std::vector<Made> made;
  *keep = PairDevices(std::move(p11Objects), std::move(skfObjects), defaultType);
  // The expectations compare in order, so the order PairDevices returns its devices is part of
  // what is checked: paired devices come before SKF-only ones even when the SKF-only view was
  // listed first.
  for (const std::shared_ptr<CDevice>& device : *keep) {
    const DeviceIdentity id = device->Identity();
    std::string p11Serial = "-";
    std::string skfSerial = "-";
    if (id.hasP11) p11Serial = "slot" + std::to_string(id.p11Slot);
    if (id.hasSkf) skfSerial = id.skfName.substr(1);
    made.push_back({p11Serial, skfSerial, device->DefaultSdkType()});
  }
  return made;
}

// A PKCS#11 serial pairs with an SKF serial that starts with it. For example, "AAAA0001" pairs
// with "AAAA0001XYZ", but not with "ZZAAAA0001" or with the shorter "AAAA". A paired device keeps
// the requested default side.
TEST(DevicePairing, ViewsPairWhenTheSkfSerialBeginsWithThePkcs11One) {
  struct Case {
    const char* what;
    std::vector<View> p11;
    std::vector<View> skf;
    uint32_t defaultType;
    std::vector<Made> expected;
    int destroyed;  // views that ended in no device
  };
  // For padding, trailing blanks are cut first. "AAAA 0001       " becomes "AAAA 0009"-free "AAAA
  // 0001", which starts "AAAA 00012" but not "AAAA0001". Sixteen blanks become empty and pair with
  // nothing.
  const std::vector<Case> cases = {
      {"two tokens, both paired", {{"AAAA0001"}, {"AAAA0002"}}, {{"AAAA0002XYZ"}, {"AAAA0001XYZ"}}, SDK_TYPE_PKCS11,
       {{"slot1", "AAAA0001XYZ", 2}, {"slot2", "AAAA0002XYZ", 2}}, 0},
      {"paired and SKF-only, SKF-only listed first", {{"AAAA0001"}}, {{"BBBB0009"}, {"AAAA0001XYZ"}}, SDK_TYPE_SKF,
       {{"slot1", "AAAA0001XYZ", 3}, {"-", "BBBB0009", 3}}, 0},
      {"serials that do not pair stay two devices", {{"AAAA0001"}}, {{"ZZAAAA0001"}}, SDK_TYPE_PKCS11,
       {{"slot1", "-", 2}, {"-", "ZZAAAA0001", 3}}, 0},
      {"an SKF serial shorter than the PKCS#11 one does not pair", {{"AAAA0001"}}, {{"AAAA"}}, SDK_TYPE_PKCS11,
       {{"slot1", "-", 2}, {"-", "AAAA", 3}}, 0},
      {"an empty PKCS#11 serial pairs with nothing", {{""}}, {{"AAAA0001"}}, SDK_TYPE_PKCS11,
       {{"slot1", "-", 2}, {"-", "AAAA0001", 3}}, 0},
      {"default SKF without a partner: no default side", {{"AAAA0001"}}, {}, SDK_TYPE_SKF, {{"slot1", "-", 0}}, 0},
      {"views that do not connect are dropped", {{"AAAA0001", 0x8100004E}, {"AAAA0002"}},
       {{"AAAA0001XYZ", 0x8100004E}, {"AAAA0002XYZ"}}, SDK_TYPE_PKCS11, {{"slot2", "AAAA0002XYZ", 2}}, 2},
      {"the first SKF view that pairs is taken", {{"AAAA"}}, {{"AAAA0001"}, {"AAAA0002"}}, SDK_TYPE_PKCS11,
       {{"slot1", "AAAA0001", 2}, {"-", "AAAA0002", 3}}, 0},
      // A PKCS#11 serial number is blank-padded to its 16-byte field; the
      // padding is no part of the number.
      {"a short serial padded to the field pairs", {{"AAAA0001        "}}, {{"AAAA0001"}}, SDK_TYPE_PKCS11,
       {{"slot1", "AAAA0001", 2}}, 0},
      {"a blank inside the serial is part of it", {{"AAAA 0001       "}}, {{"AAAA0001"}, {"AAAA 00012"}},
       SDK_TYPE_PKCS11, {{"slot1", "AAAA 00012", 2}, {"-", "AAAA0001", 3}}, 0},
      {"blanks alone pair with nothing", {{"                "}}, {{"AAAA0001"}}, SDK_TYPE_PKCS11,
       {{"slot1", "-", 2}, {"-", "AAAA0001", 3}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter is fresh for each case, and `keep` holds the made devices through the check, so
    // only views that pairing dropped are counted.
    int destroyed = 0;
    std::vector<std::shared_ptr<CDevice>> keep;
    EXPECT_EQ(Pair(c.p11, c.skf, c.defaultType, &destroyed, &keep), c.expected);
    EXPECT_EQ(destroyed, c.destroyed);
  }
}

// TakePartner searches the other side's views for one that pairs with an inserted view's serial.
// It removes the first match that connects from the list and returns it.
TEST(DevicePairing, AnInsertedViewFindsItsPartnerOnTheOtherSide) {
  struct Case {
    const char* what;
    SdkType side;
    std::string serial;
    std::vector<View> candidates;
    int expectedIndex;  // -1: none
  };
  const std::vector<Case> cases = {
      {"PKCS#11 event, SKF partner", SDK_TYPE_PKCS11, "AAAA0002", {{"AAAA0001XYZ"}, {"AAAA0002XYZ"}}, 1},
      {"SKF event, PKCS#11 partner", SDK_TYPE_SKF, "AAAA0002XYZ", {{"AAAA0001"}, {"AAAA0002"}}, 1},
      {"a partner that does not connect is passed over", SDK_TYPE_PKCS11, "AAAA0002",
       {{"AAAA0002XYZ", 0x8100004E}, {"AAAA0002QQ"}}, 1},
      {"an empty PKCS#11 serial pairs with nothing", SDK_TYPE_SKF, "AAAA0001", {{""}}, -1},
      {"an empty event serial pairs with nothing", SDK_TYPE_PKCS11, "", {{"AAAA0001"}}, -1},
      {"a padded PKCS#11 event serial", SDK_TYPE_PKCS11, "AAAA0002        ", {{"AAAA0002XYZ"}}, 0},
      {"a padded PKCS#11 candidate", SDK_TYPE_SKF, "AAAA0002XYZ", {{"AAAA0001        "}, {"AAAA0002        "}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceObjects candidates;
    std::vector<CDeviceFake*> raw;
    // The candidates always belong to the side opposite the event's.
    const SdkType other = c.side == SDK_TYPE_PKCS11 ? SDK_TYPE_SKF : SDK_TYPE_PKCS11;
    for (const View& v : c.candidates) {
      auto d = std::make_unique<RecordingDevice>(other, v.serial, nullptr);
      d->connectResult = v.connect;
      // The raw pointers are kept before ownership moves, so the returned partner can be checked
      // by identity.
      raw.push_back(d.get());
      candidates.push_back(std::move(d));
    }
    std::unique_ptr<CDeviceFake> partner = TakePartner(c.side, c.serial, candidates);
    if (c.expectedIndex < 0) {
      EXPECT_EQ(partner, nullptr);
      // With no partner found, the list is left whole.
      EXPECT_EQ(candidates.size(), c.candidates.size());
    } else {
      EXPECT_EQ(partner.get(), raw[static_cast<size_t>(c.expectedIndex)]);
      // Only the partner is removed. A candidate that matched but failed to connect stays in the
      // list, as in the case where index 1 is taken.
      EXPECT_EQ(candidates.size(), c.candidates.size() - 1);
    }
  }
}

}  // namespace
}  // namespace tessmoor::testing
