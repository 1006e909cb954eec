/* Shares of what pages hold in the bridge at once: sessions, calls waiting,
 * and the bytes of their messages. Each is bounded for the whole program and
 * shared out by who holds it: the account a connection belongs to (a service
 * serves every account's pages) and the gate's entry that admitted it
 * (origin_gate.h). An entry holds at most its cap; an account at most its
 * share; and of each account's share a part is kept for its configured page,
 * which that account's trusted sites together never take. So a site cannot
 * take from the page, nor one account from another, what they need to work.
 *
 * A Charge is what one holder took: it grows as more is taken and gives
 * everything back when it goes. */
#ifndef TESSMOOR_APP_BRIDGE_SHARE_LEDGER_H
#define TESSMOOR_APP_BRIDGE_SHARE_LEDGER_H

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <map>
#include <string>

namespace tessmoor::bridge {

struct ShareKey {
  uid_t account = 0;
  std::string entry;  // as AdmittingEntry names it; kPageEntry for the configured page
  auto operator<=>(const ShareKey&) const = default;
};

struct ShareCaps {
  int64_t total = 0;
  int64_t perAccount = 0;
  int64_t perEntry = 0;
  int64_t keptForPage = 0;  // of each account's share; 0 when there is no configured page
};

// Which cap an amount would pass first.
enum class ShareLimit { None, Entry, Sites, Account, Total };

class ShareLedger {
 public:
  explicit ShareLedger(ShareCaps caps) : caps_(caps) {}
  ShareLedger(const ShareLedger&) = delete;
  ShareLedger& operator=(const ShareLedger&) = delete;

  ShareLimit Passes(const ShareKey& key, int64_t amount) const;
  bool Fits(const ShareKey& key, int64_t amount) const { return Passes(key, amount) == ShareLimit::None; }
  // Taken without a check (amount < 0 gives back).
  void Add(const ShareKey& key, int64_t amount);

  int64_t total() const { return total_; }
  int64_t Of(const ShareKey& key) const;
  int64_t OfAccount(uid_t account) const;
  const ShareCaps& caps() const { return caps_; }

  class Charge {
   public:
    Charge() = default;
    Charge(ShareLedger& ledger, ShareKey key) : ledger_(&ledger), key_(std::move(key)) {}
    Charge(Charge&& other) noexcept { *this = std::move(other); }
    Charge& operator=(Charge&& other) noexcept;
    ~Charge() { Release(); }
    // Takes amount more when it fits the share; false (nothing taken) when not.
    bool Grow(int64_t amount);
    // Holds exactly amount from now on, without a check: what is already
    // held elsewhere (bytes written and not yet taken by the page) is
    // counted, not refused.
    void Hold(int64_t amount);
    void Release();
    int64_t amount() const { return amount_; }

   private:
    ShareLedger* ledger_ = nullptr;
    ShareKey key_;
    int64_t amount_ = 0;
  };
  Charge Open(const ShareKey& key) { return Charge(*this, key); }

 private:
  ShareCaps caps_;
  std::map<ShareKey, int64_t> entries_;
  std::map<uid_t, int64_t> accounts_;
  std::map<uid_t, int64_t> sites_;  // of each account: all but its configured page
  int64_t total_ = 0;
};

}  // namespace tessmoor::bridge

#endif
