// The record of handler runs whose line is owed, in the order they took their
// place: handlers add to it, the main routine reads it back and logs one line
// per run.
//
// tarnel has one thread. A handler may interrupt the reader, or a run of add()
// (the record stays safe for handlers nested in each other, though tarnel's
// own handlers no longer nest), and always runs to its end before the code it
// interrupted goes on: so the reader never sees a run half added, and writers
// only need to be safe against being nested inside each other. Everything here
// is a lock-free atomic, and add() and pending() are async-signal-safe.
//
// Runs take slots of a ring in the order they claim one. If the ring fills up
// before the reader reads it, the last slot marks a group instead: until the
// reader reaches that mark, every run is counted per signal in the group,
// which is read back by signal number. Count and order stay exact apart from
// the order of the runs inside a group, which comes only from a flood that gets
// Capacity - 1 handler runs in between two reads.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

template <std::uint32_t Capacity>
class SignalRecord {
  // Tickets count up modulo 2^32 and pick their slot modulo Capacity.
  static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "a power of two");
  // A slot holds 0 (free), a signal number, or a group's mark.
  static constexpr std::uint8_t kGroupMark = 0xfe;  // + the group's bank, 0 or 1
  static_assert(NSIG < kGroupMark, "signal numbers fit below the marks");
  static_assert(std::atomic<std::uint8_t>::is_always_lock_free &&
                std::atomic<std::uint32_t>::is_always_lock_free);

 public:
  // From a handler, possibly nested in another run of add().
  void add(int sig) {
    if (sig <= 0 || sig >= NSIG) return;
    for (;;) {
      const std::uint32_t open = open_group_.load(std::memory_order_relaxed);
      kept_in_order();
      if (open != 0) {
        banks_[open - 1][sig].fetch_add(1, std::memory_order_relaxed);
        return;
      }
      std::uint32_t ticket = claimed_.load(std::memory_order_relaxed);
      if (ticket - read_.load(std::memory_order_relaxed) < Capacity - 1) {
        if (claimed_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed)) {
          kept_in_order();
          slots_[ticket % Capacity].store(static_cast<std::uint8_t>(sig), std::memory_order_relaxed);
          return;
        }
        continue;  // a nested run took that ticket: try the next
      }
      // One slot left: it becomes the group's mark. While the group is open
      // no run claims a slot, so the ticket cannot move under this run; a run
      // nested before the exchange below opens the group itself, and this one
      // joins it.
      std::uint32_t none = 0;
      const std::uint32_t bank = next_bank_.load(std::memory_order_relaxed);
      if (open_group_.compare_exchange_strong(none, bank + 1, std::memory_order_relaxed)) {
        next_bank_.store(bank ^ 1, std::memory_order_relaxed);
        ticket = claimed_.load(std::memory_order_relaxed);
        kept_in_order();
        slots_[ticket % Capacity].store(static_cast<std::uint8_t>(kGroupMark + bank),
                                        std::memory_order_relaxed);
        kept_in_order();
        claimed_.store(ticket + 1, std::memory_order_relaxed);
      }
    }
  }

  // Whether a run is recorded that no drain() has read back yet (an open
  // group counts from its mark on). From the reader or a handler.
  bool pending() const {
    const bool unread = claimed_.load(std::memory_order_relaxed) != read_.load(std::memory_order_relaxed);
    kept_in_order();
    return unread;
  }

  // The reader only. Calls log(sig) once for every run added before this call
  // began, in order; runs added meanwhile wait for the next call, so a flood
  // cannot keep it from returning.
  template <class Log>
  void drain(Log log) {
    const std::uint32_t end = claimed_.load(std::memory_order_relaxed);
    kept_in_order();
    for (std::uint32_t ticket = read_.load(std::memory_order_relaxed); ticket != end; ++ticket) {
      const std::uint8_t value = slots_[ticket % Capacity].exchange(0, std::memory_order_relaxed);
      if (value == 0) return;  // never on one thread: every claimed slot is filled
      kept_in_order();
      read_.store(ticket + 1, std::memory_order_relaxed);
      kept_in_order();
      if (value < kGroupMark) {
        log(value);
        continue;
      }
      // The group's runs came after every slot before its mark and before any
      // slot after it, since none was claimed while it was open. Closed, it
      // takes no more runs: a group opened from now on uses the other bank,
      // which a third group can reuse only once this one is read.
      open_group_.store(0, std::memory_order_relaxed);
      kept_in_order();
      auto& bank = banks_[value - kGroupMark];
      for (int sig = 1; sig < NSIG; ++sig) {
        for (std::uint32_t n = bank[sig].exchange(0, std::memory_order_relaxed); n > 0; --n) log(sig);
      }
    }
  }

 private:
  // One thread: a handler and the code it interrupts share no processor
  // caches, so relaxed atomics with the compiler kept from moving them
  // across each other are all the order needed. (Acquire and release would
  // also take a lock inside a thread sanitizer, which a synchronous signal's
  // handler, run in the middle of one, then waits on for good.)
  static void kept_in_order() { std::atomic_signal_fence(std::memory_order_seq_cst); }

  std::atomic<std::uint8_t> slots_[Capacity] = {};
  std::atomic<std::uint32_t> claimed_{0};  // tickets handed out
  std::atomic<std::uint32_t> read_{0};     // tickets read back; the reader writes it
  std::atomic<std::uint32_t> open_group_{0};  // 0, or the open group's bank + 1
  std::atomic<std::uint32_t> next_bank_{0};
  std::atomic<std::uint32_t> banks_[2][NSIG] = {};
};
