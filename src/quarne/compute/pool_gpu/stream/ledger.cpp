/*
 * Keeps the shared totals of reserved GPU and host bytes in step with the credits that hold them.
 * A reservation adds to the totals; destroying, overwriting or shrinking a credit subtracts what
 * it lets go. Splitting and absorbing move amounts between credits and leave the totals alone, so
 * they take no lock.
 */
#include "quarne/compute/pool_gpu/stream/ledger.h"

#include <algorithm>
#include "common/format.h"

#include "common/log.h"

namespace quarne::compute::pool_gpu::stream {

Usage::Usage(std::uint64_t gpu_limit, std::uint64_t host_limit)
    : state_(LedgerValues{0, 0, gpu_limit, host_limit}) {}

LedgerValues Usage::values() { return *state_.lock_through(); }

std::optional<Credit> Credit::reserve(const UsageHandle& ledger, std::uint64_t gpu,
                                      std::uint64_t host, bool room) {
  auto v = ledger->state_.lock_through();
  // The amounts are compared with the limits first so that limit minus amount cannot wrap. With a
  // limit of 100, 70 in use and 40 asked, 70 <= 60 fails and nothing changes.
  bool fits = room && gpu <= v->gpu_limit && host <= v->host_limit &&
              v->gpu_in_use <= v->gpu_limit - gpu && v->host_in_use <= v->host_limit - host;
  if (!fits) return std::nullopt;
  v->gpu_in_use += gpu;
  v->host_in_use += host;
  return Credit(ledger, gpu, host);
}

Credit::Credit(Credit&& other) noexcept
    : ledger_(std::move(other.ledger_)), gpu_(other.gpu_), host_(other.host_) {
  // The source has lost its ledger and gives nothing back; zeroing stops it from reporting bytes
  // that have moved.
  other.gpu_ = 0;
  other.host_ = 0;
}

Credit& Credit::operator=(Credit&& other) noexcept {
  if (this != &other) {
    // What this credit held must go back before its ledger handle is overwritten.
    give_back(gpu_, host_);
    ledger_ = std::move(other.ledger_);
    gpu_ = other.gpu_;
    host_ = other.host_;
    other.gpu_ = 0;
    other.host_ = 0;
  }
  return *this;
}

Credit::~Credit() { give_back(gpu_, host_); }

void Credit::give_back(std::uint64_t gpu, std::uint64_t host) {
  if (!ledger_ || (gpu == 0 && host == 0)) return;
  auto v = ledger_->state_.lock_through();
  // The clamp keeps the unsigned totals from wrapping below zero.
  v->gpu_in_use -= std::min(gpu, v->gpu_in_use);
  v->host_in_use -= std::min(host, v->host_in_use);
}

Credit Credit::split(std::uint64_t gpu, std::uint64_t host) {
  if (gpu > gpu_ || host > host_) {
    ZLOG(Warn, "compute::gpu",
         common::format("reservation split asks for {} GPU and {} host bytes but holds {} and {}; "
                     "taking what it holds",
                     gpu, host, gpu_, host_));
  }
  std::uint64_t g = std::min(gpu, gpu_);
  std::uint64_t h = std::min(host, host_);
  gpu_ -= g;
  host_ -= h;
  return Credit(ledger_, g, h);
}

void Credit::absorb(Credit&& other) {
  // A default-made credit has no ledger; without adopting one, it could not give the absorbed
  // bytes back.
  if (!ledger_) ledger_ = other.ledger_;
  gpu_ += other.gpu_;
  host_ += other.host_;
  other.gpu_ = 0;
  other.host_ = 0;
}

void Credit::shrink_to(std::uint64_t gpu, std::uint64_t host) {
  std::uint64_t g = std::min(gpu, gpu_);
  std::uint64_t h = std::min(host, host_);
  std::uint64_t dg = gpu_ - g;
  std::uint64_t dh = host_ - h;
  gpu_ = g;
  host_ = h;
  give_back(dg, dh);
}

}  // namespace quarne::compute::pool_gpu::stream
