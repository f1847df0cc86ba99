/*
 * Keeps the first failure of an exchange in a fixed array until record passes it to the
 * statistics; begin must precede every exchange.
 */
#include "policy/exchange_failures.h"

namespace kestorin {

void ExchangeFailures::begin(std::string_view upstream) noexcept {
  current_ = upstream;
  current_failed_ = false;
}

void ExchangeFailures::failed(FailureKind kind) noexcept { add(kind); }

void ExchangeFailures::answered(unsigned status) noexcept {
  if (const auto kind = failure_of_status(status)) add(*kind);
}

void ExchangeFailures::add(FailureKind kind) noexcept {
  // Reports before the first begin, repeats within one exchange and those beyond the array's size
  // are dropped.
  if (!current_ || current_failed_ || count_ == failures_.size()) return;
  current_failed_ = true;
  failures_[count_++] = Failure{*current_, kind};
}

void ExchangeFailures::record(Stats& s) const {
  for (std::size_t i = 0; i < count_; ++i) s.record_failure(failures_[i].upstream, failures_[i].kind);
}

}  // namespace kestorin
