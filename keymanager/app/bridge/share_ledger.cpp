// What each account and entry holds of a bounded resource.
#include "app/bridge/share_ledger.h"

#include "app/bridge/origin_gate.h"

namespace tessmoor::bridge {

namespace {

// A key with nothing recorded reads as 0.
int64_t Find(const auto& map, const auto& key) {
  const auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

// Entries that come back to 0 are erased, so the maps hold only what is held now: 300 taken, then
// -300 given back, removes the key.
void AddTo(auto& map, const auto& key, int64_t amount) {
  const auto it = map.try_emplace(key, 0).first;
  it->second += amount;
  if (it->second == 0) map.erase(it);
}

}  // namespace

// The caps are tried in order, and the first one passed is named. Sites share perAccount minus
// keptForPage: with perAccount 100 and keptForPage 30, sites holding 60 that ask for 20 reach 80 >
// 70, which gives Sites.
ShareLimit ShareLedger::Passes(const ShareKey& key, int64_t amount) const {
  if (Of(key) + amount > caps_.perEntry) return ShareLimit::Entry;
  if (key.entry != kPageEntry && Find(sites_, key.account) + amount > caps_.perAccount - caps_.keptForPage) {
    return ShareLimit::Sites;
  }
  if (OfAccount(key.account) + amount > caps_.perAccount) return ShareLimit::Account;
  if (total_ + amount > caps_.total) return ShareLimit::Total;
  return ShareLimit::None;
}

// The configured page's bytes stay out of sites_, so they never count against the sites' part.
void ShareLedger::Add(const ShareKey& key, int64_t amount) {
  AddTo(entries_, key, amount);
  AddTo(accounts_, key.account, amount);
  if (key.entry != kPageEntry) AddTo(sites_, key.account, amount);
  total_ += amount;
}

int64_t ShareLedger::Of(const ShareKey& key) const { return Find(entries_, key); }

int64_t ShareLedger::OfAccount(uid_t account) const { return Find(accounts_, account); }

// What this charge held is given back first. other's amount is zeroed, so its destructor gives
// back nothing more.
ShareLedger::Charge& ShareLedger::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Release();
    ledger_ = other.ledger_;
    key_ = std::move(other.key_);
    amount_ = other.amount_;
    other.amount_ = 0;
  }
  return *this;
}

bool ShareLedger::Charge::Grow(int64_t amount) {
  if (ledger_ == nullptr || !ledger_->Fits(key_, amount)) return false;
  ledger_->Add(key_, amount);
  amount_ += amount;
  return true;
}

// Only the difference is added, which may be negative.
void ShareLedger::Charge::Hold(int64_t amount) {
  if (ledger_ == nullptr || amount == amount_) return;
  ledger_->Add(key_, amount - amount_);
  amount_ = amount;
}

void ShareLedger::Charge::Release() {
  if (ledger_ != nullptr && amount_ != 0) ledger_->Add(key_, -amount_);
  amount_ = 0;
}

}  // namespace tessmoor::bridge
