// The budget ledger of a streaming executor and the reservations that move
// through it. The ledger is shared by the executor, every live reservation
// and every resident result, so it outlives the executor while any of them
// lives. Its values are read and changed only under its mutex; a holder that
// failed midway leaves them usable (each edit is a single step).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "common/poison_mutex.h"

namespace quarne::compute::pool_gpu::stream {

struct LedgerValues {
  std::uint64_t gpu_in_use = 0;
  std::uint64_t host_in_use = 0;
  std::uint64_t gpu_limit = 0;
  std::uint64_t host_limit = 0;
};

class Usage {
 public:
  Usage(std::uint64_t gpu_limit, std::uint64_t host_limit);
  LedgerValues values();
  // Marks the mutex as if a holder had failed (tests of that path).
  void poison() { state_.poison(); }

 private:
  friend class Credit;
  common::PoisonMutex<LedgerValues> state_;
};
using UsageHandle = std::shared_ptr<Usage>;

// GPU and host bytes reserved on a ledger; dropping the credit gives them
// back. Move-only.
class Credit {
 public:
  // Reserves both amounts when `room` holds and both fit under the limits
  // next to what is in use; none (ledger unchanged) otherwise. The test and
  // the addition happen under one hold of the mutex.
  static std::optional<Credit> reserve(const UsageHandle& ledger, std::uint64_t gpu,
                                       std::uint64_t host, bool room);

  // Holds nothing, on no ledger.
  Credit() = default;
  Credit(Credit&& other) noexcept;
  Credit& operator=(Credit&& other) noexcept;
  Credit(const Credit&) = delete;
  Credit& operator=(const Credit&) = delete;
  ~Credit();

  std::uint64_t gpu() const { return gpu_; }
  std::uint64_t host() const { return host_; }
  const UsageHandle& ledger() const { return ledger_; }

  // Moves the amounts into a new credit on the same ledger; ledger totals
  // stay. Each amount is capped at what this credit holds: a larger ask is
  // logged as a broken accounting invariant and served with what is there.
  Credit split(std::uint64_t gpu, std::uint64_t host);
  // Takes over everything `other` holds (on the same ledger); the ledger's
  // totals stay.
  void absorb(Credit&& other);
  // Shrinks in place to min(held, target) for each amount and gives the
  // difference back to the ledger; a credit never grows.
  void shrink_to(std::uint64_t gpu, std::uint64_t host);

 private:
  Credit(UsageHandle ledger, std::uint64_t gpu, std::uint64_t host)
      : ledger_(std::move(ledger)), gpu_(gpu), host_(host) {}
  void give_back(std::uint64_t gpu, std::uint64_t host);

  UsageHandle ledger_;
  std::uint64_t gpu_ = 0;
  std::uint64_t host_ = 0;
};

}  // namespace quarne::compute::pool_gpu::stream
