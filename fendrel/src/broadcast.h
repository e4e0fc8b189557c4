// A bounded multi-consumer broadcast channel.
//
// Every receiver gets its own copy of every value published after it was
// created. Publishing never waits for receivers: the values live in a ring
// (the capacity rounded up to a power of two) and the newest value takes the
// slot of the oldest, also from receivers that have not taken it yet; such a
// receiver's next receive reports how many values it missed and then goes on
// with the oldest one still held (or, when a sender is overwriting that one
// as it looks, an eighth of the ring further on). Once the last sender is
// gone, receivers take what is left and then see the channel closed.
//
// Receivers read the ring without a lock: each slot carries the position it
// holds, written before and after the value (a sequence lock), so a reader
// that raced with an overwrite notices and counts the value as missed. A
// sender publishes a batch of values with one write of the shared tail, on
// which receivers that have caught up wait. Senders serialise among
// themselves with a short lock. A receiver that finds nothing polls briefly
// and then sleeps until a sender wakes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>

#include "result.h"

namespace fendrel {

enum class RecvErrorKind : uint8_t {
  Lagged,  // values were overwritten before this receiver took them
  Closed,  // no sender is left and every value has been taken
  Empty,   // nothing to take right now (try_recv only)
  Timeout  // nothing came within the wait (recv_for only)
};

struct RecvError {
  RecvErrorKind kind;
  uint64_t missed = 0;  // for Lagged: how many values were lost

  bool operator==(const RecvError&) const = default;
};

// What a batch receive took: the first `count` values of the span, then,
// when it stopped before the span's end, why (Empty: nothing more yet). A
// Lagged here follows the values taken before the loss; the next receive
// goes on after it.
struct RecvBatch {
  std::size_t count = 0;
  std::optional<RecvError> stopped;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

// ThreadSanitizer does not model fences; everything ordered by this one is an
// atomic, so it has nothing to report either way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wtsan"
inline void full_fence() noexcept { std::atomic_thread_fence(std::memory_order_seq_cst); }
#pragma GCC diagnostic pop

// A hint to fetch a cache line for writing (nothing changes if the CPU
// ignores it). The x86 instruction, as for the pause in the receivers' polls.
inline void claim_line(const void* address) noexcept {
  asm volatile("prefetchw %0" : : "m"(*static_cast<const unsigned char*>(address)));
}

using Word = uintptr_t;
using SlotWords = std::atomic<Word>*;

// Release stores, so that a reader that sees a word also sees the odd
// sequence written before it; plain stores on x86.
inline void put(SlotWords words, std::size_t index, Word value) noexcept {
  words[index].store(value, std::memory_order_release);
}

}  // namespace detail

// How a value is laid out in the ring. Each slot holds a sequence word and
// SLOT_WORDS words of the value on one cache line; values that do not fit
// keep the rest in TAIL_WORDS words apart, read only when the slot's words
// say they are needed. The default splits the value's bytes; a value type
// whose common case is small (a classic CAN frame) specialises this so that
// the common case touches a single line.
template <class T>
struct SlotCodec {
  static_assert(std::is_trivially_copyable_v<T>, "values are copied word by word");
  static constexpr std::size_t WORDS = (sizeof(T) + sizeof(detail::Word) - 1) / sizeof(detail::Word);
  static constexpr std::size_t SLOT_WORDS = std::min<std::size_t>(WORDS, 56 / sizeof(detail::Word));
  static constexpr std::size_t TAIL_WORDS = WORDS - SLOT_WORDS;

  // Stores the value into the slot's words and the tail's (each a release
  // store, see BroadcastRing::write).
  static void encode(const T& value, detail::SlotWords slot, detail::SlotWords tail) noexcept {
    detail::Word words[WORDS] = {};
    std::memcpy(words, &value, sizeof(T));
    for (std::size_t i = 0; i < SLOT_WORDS; ++i) detail::put(slot, i, words[i]);
    for (std::size_t i = 0; i < TAIL_WORDS; ++i) detail::put(tail, i, words[SLOT_WORDS + i]);
  }
  static std::size_t tail_words(const detail::Word*) noexcept { return TAIL_WORDS; }
  static void decode(const detail::Word* slot, const detail::Word* tail, T& value) noexcept {
    detail::Word words[WORDS];
    std::memcpy(words, slot, SLOT_WORDS * sizeof(detail::Word));
    std::memcpy(words + SLOT_WORDS, tail, TAIL_WORDS * sizeof(detail::Word));
    std::memcpy(&value, words, sizeof(T));
  }
};

namespace detail {

template <class T>
class BroadcastRing {
  using Codec = SlotCodec<T>;
  static constexpr std::size_t SLOT_WORDS = Codec::SLOT_WORDS;
  static constexpr std::size_t TAIL_WORDS = Codec::TAIL_WORDS;
  static constexpr std::size_t LINE = 64;

  // One cache line: a reader of one slot shares no line with the sender
  // writing the next.
  struct alignas(LINE) Slot {
    // 0: never written; 2p+1: position p being written; 2p+2: position p held.
    std::atomic<uint64_t> sequence{0};
    std::atomic<Word> words[SLOT_WORDS];
  };
  static_assert(sizeof(Slot) == LINE, "a slot is one cache line");
  struct Tail {
    std::atomic<Word> words[TAIL_WORDS > 0 ? TAIL_WORDS : 1];
  };

 public:
  explicit BroadcastRing(std::size_t capacity) {
    std::size_t size = 1;
    while (size < capacity) size <<= 1;
    size_ = size;
    slots_ = std::make_unique<Slot[]>(size);
    if (TAIL_WORDS > 0) tails_ = std::make_unique<Tail[]>(size);
  }

  uint64_t size() const noexcept { return size_; }

  // Asks for the lines of the positions [first, first + count) before they
  // are written: lines last read by the receivers a ring ago may still sit
  // in their caches, and fetching them all at once overlaps the waits
  // instead of stalling on each slot in turn.
  void claim(uint64_t first, std::size_t count) const noexcept {
    for (std::size_t i = 0; i < count; ++i) claim_line(&slot_of(first + i));
  }

  // A hint to fetch the line of a published position for reading, so that a
  // receiver working through a backlog overlaps the fetches of the lines
  // ahead with the values it takes.
  void fetch(uint64_t position) const noexcept { __builtin_prefetch(&slot_of(position), 0, 3); }

  // Callers serialise writes; position is the current tail.
  void write(uint64_t position, const T& value) noexcept {
    Slot& slot = slot_of(position);
    // Each store is a release store (plain stores on x86): a reader that
    // sees a word also sees the odd sequence before it, and a reader that
    // sees the odd sequence also sees the claim of its batch.
    slot.sequence.store(2 * position + 1, std::memory_order_release);
    Codec::encode(value, slot.words, TAIL_WORDS > 0 ? tails_[position & (size_ - 1)].words : nullptr);
    slot.sequence.store(2 * position + 2, std::memory_order_release);
  }

  // False when the slot no longer (or not yet) holds this position.
  bool read(uint64_t position, T& value) const noexcept {
    const Slot& slot = slot_of(position);
    uint64_t before = slot.sequence.load(std::memory_order_acquire);
    if (before != 2 * position + 2) return false;
    Word slot_words[SLOT_WORDS];
    Word tail_words[TAIL_WORDS > 0 ? TAIL_WORDS : 1];
    for (std::size_t i = 0; i < SLOT_WORDS; ++i) slot_words[i] = slot.words[i].load(std::memory_order_acquire);
    if constexpr (TAIL_WORDS > 0) {
      // A torn slot may ask for any number of words: bounded here, and the
      // value is thrown away by the check below.
      const std::size_t used = std::min(Codec::tail_words(slot_words), TAIL_WORDS);
      const Tail& tail = tails_[position & (size_ - 1)];
      for (std::size_t i = 0; i < used; ++i) tail_words[i] = tail.words[i].load(std::memory_order_acquire);
    }
    if (slot.sequence.load(std::memory_order_relaxed) != before) return false;
    Codec::decode(slot_words, tail_words, value);
    return true;
  }

 private:
  Slot& slot_of(uint64_t position) const noexcept { return slots_[position & (size_ - 1)]; }

  std::size_t size_ = 0;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<Tail[]> tails_;
};

// Grouped by who writes what, each group on a cache line of its own, so that
// a receiver polling the tail does not slow down the sender's bookkeeping.
template <class T>
struct BroadcastShared {
  static constexpr std::size_t LINE = 64;

  explicit BroadcastShared(std::size_t capacity) : ring(capacity) {}

  BroadcastRing<T> ring;

  // Senders only: one sender at a time; subscriptions start at a settled tail.
  alignas(LINE) std::mutex publish;
  std::atomic<std::size_t> receivers{1};
  // The end of the batch being written: the slots of the positions up to it
  // less the ring are being overwritten. Read by receivers that lag only.
  std::atomic<uint64_t> claimed{0};

  // Written once per value, read by receivers that have caught up.
  alignas(LINE) std::atomic<uint64_t> tail{0};  // position of the next value to publish

  // Changes rarely: the sender count and the receivers that sleep.
  alignas(LINE) std::atomic<std::size_t> senders{1};
  std::atomic<std::size_t> sleepers{0};
  std::mutex sleep;
  std::condition_variable available;

  // Called by a sender after publishing or leaving. The fence pairs with the
  // one a receiver makes after counting itself as a sleeper: either the
  // receiver sees what was published, or the sender sees the sleeper. The
  // waker, not the sleeper, clears the count, so one sleep costs the senders
  // one wake-up and not one per value sent while it wakes.
  void wake_sleepers() {
    full_fence();
    if (sleepers.load(std::memory_order_relaxed) == 0) return;
    if (sleepers.exchange(0, std::memory_order_acq_rel) == 0) return;
    { std::lock_guard lock(sleep); }  // a sleeper between its check and its wait is now waiting
    available.notify_all();
  }
};

}  // namespace detail

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity);

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) {
    shared_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() { release(); }

  // Publishes a copy of value to every receiver. False, with nothing kept,
  // when no receiver exists.
  bool send(const T& value) { return send_all(std::span<const T>(&value, 1)); }

  // Asks for the ring lines of the next `count` values ahead of a send_all,
  // so that fetching them overlaps whatever the caller does meanwhile. Only
  // a hint: nothing changes for receivers.
  void prepare(std::size_t count) const noexcept {
    auto& s = *shared_;
    s.ring.claim(s.tail.load(std::memory_order_relaxed), count);
  }

  // Publishes the values in order, as one send each would, but takes the
  // senders' lock and wakes sleeping receivers once for all of them.
  bool send_all(std::span<const T> values) {
    if (values.empty()) return true;
    auto& s = *shared_;
    {
      std::lock_guard lock(s.publish);
      if (s.receivers.load(std::memory_order_relaxed) == 0) return false;
      uint64_t position = s.tail.load(std::memory_order_relaxed);
      s.claimed.store(position + values.size(), std::memory_order_release);
      s.ring.claim(position, values.size());
      for (const T& value : values) s.ring.write(position++, value);
      s.tail.store(position, std::memory_order_release);
    }
    s.wake_sleepers();
    return true;
  }

  // True when some receiver has gone to sleep waiting for a value: it
  // wakes only at the next publish, so a sender may want to publish what it
  // has at once rather than gather more first.
  bool receivers_asleep() const noexcept { return shared_->sleepers.load(std::memory_order_relaxed) != 0; }

  // A receiver of the values published from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(shared_->publish);
    shared_->receivers.fetch_add(1, std::memory_order_relaxed);
    return BroadcastReceiver<T>(shared_, shared_->tail.load(std::memory_order_relaxed));
  }

  std::size_t receiver_count() const { return shared_->receivers.load(std::memory_order_relaxed); }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> shared) : shared_(std::move(shared)) {}

  void release() {
    if (!shared_) return;
    if (shared_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) shared_->wake_sleepers();
    shared_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : shared_(std::move(other.shared_)),
        next_(other.next_),
        known_tail_(other.known_tail_),
        keen_until_(other.keen_until_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
      known_tail_ = other.known_tail_;
      keen_until_ = other.keen_until_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // Waits for the next value.
  Result<T, RecvError> recv() {
    T value;
    RecvError error{};
    if (wait_into(value, error, nullptr)) return value;
    return error;
  }

  // Waits at most `timeout` for the next value.
  template <class Rep, class Period>
  Result<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    T value;
    RecvError error{};
    if (wait_into(value, error, &deadline)) return value;
    return error;
  }

  // Takes the next value if there is one, without waiting.
  Result<T, RecvError> try_recv() {
    T value;
    RecvError error{};
    if (take_into(value, error)) return value;
    return error;
  }

  // Waits for the next value and then fills the span with it and whatever
  // else is already there, in order, straight into the caller's values:
  // nothing is built or copied per value on the way.
  RecvBatch recv_batch(std::span<T> out) {
    if (out.empty()) return {};
    RecvError error{};
    if (!wait_into(out[0], error, nullptr)) return {0, error};
    return fill(out, 1);
  }

  // As recv_batch, but takes only what is already there.
  RecvBatch try_recv_batch(std::span<T> out) { return fill(out, 0); }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared, uint64_t next)
      : shared_(std::move(shared)), next_(next), known_tail_(next) {}

  // Before sleeping, a receiver polls for some 50 microseconds (values often
  // come in bursts) and gives up its time slice twice; longer polling would
  // keep a core busy for a receiver that sees a frame every few hundred
  // microseconds. Polls a few microseconds apart let the sender publish a
  // batch or two in between without meeting the receiver on the tail's line.
  static constexpr int POLLS = 15;
  static constexpr int PAUSES = 128;  // some 3 to 4 microseconds between polls
  static constexpr int YIELDS = 2;
  // For a second after a loss: some 1 ms of polling.
  static constexpr int KEEN_POLLS = 250;
  static constexpr auto KEEN_FOR = std::chrono::seconds(1);

  // The clock is read only while a loss is recent.
  bool keen() {
    if (keen_until_ == std::chrono::steady_clock::time_point{}) return false;
    if (std::chrono::steady_clock::now() < keen_until_) return true;
    keen_until_ = {};
    return false;
  }
  static constexpr uint64_t FETCH_AHEAD = 12;

  // Values from position `count` of the span on, until it is full or
  // nothing more is there.
  RecvBatch fill(std::span<T> out, std::size_t count) {
    RecvError error{};
    for (; count < out.size(); ++count) {
      if (!take_into(out[count], error)) return {count, error};
    }
    return {count, std::nullopt};
  }

  // True with the next value in `value`; otherwise false with the reason in
  // `error` (Timeout only with a deadline).
  bool wait_into(T& value, RecvError& error, const std::chrono::steady_clock::time_point* deadline) {
    // A receiver that has lost values lately polls longer: a sleeping
    // receiver is woken only when the sender next publishes, and on a busy
    // machine the wake-up itself can take longer than the ring lasts.
    const int polls = keen() ? KEEN_POLLS : POLLS;
    for (int poll = 0; poll < polls + YIELDS; ++poll) {
      if (take_into(value, error)) return true;
      if (error.kind != RecvErrorKind::Empty) return false;
      if (poll < polls) {
        // Give the sender time to publish a few values, and keep its lines
        // quiet meanwhile.
        for (int i = 0; i < PAUSES; ++i) __builtin_ia32_pause();
      } else {
        std::this_thread::yield();
      }
    }
    auto& s = *shared_;
    for (;;) {
      std::unique_lock lock(s.sleep);
      s.sleepers.fetch_add(1, std::memory_order_relaxed);
      detail::full_fence();  // pairs with the one in wake_sleepers
      if (take_into(value, error)) return true;
      if (error.kind != RecvErrorKind::Empty) return false;  // a needless wake-up later at worst
      bool timed_out = false;
      if (deadline) {
        timed_out = s.available.wait_until(lock, *deadline) == std::cv_status::timeout;
      } else {
        s.available.wait(lock);
      }
      if (timed_out) {
        lock.unlock();
        if (take_into(value, error)) return true;
        if (error.kind == RecvErrorKind::Empty) error = RecvError{RecvErrorKind::Timeout};
        return false;
      }
    }
  }

  // True with the next value decoded into `value`; otherwise false with
  // the reason in `error`.
  bool take_into(T& value, RecvError& error) {
    auto& s = *shared_;
    const uint64_t ring = s.ring.size();
    for (;;) {
      // A receiver that has caught up looks at the tail, which the sender
      // writes once per batch, and not at the slot the sender writes next:
      // polling that slot would take its line from the sender at every
      // value.
      if (next_ == known_tail_) known_tail_ = std::max(next_, s.tail.load(std::memory_order_acquire));
      if (next_ == known_tail_) {
        if (s.senders.load(std::memory_order_acquire) != 0) return fail(error, RecvError{RecvErrorKind::Empty});
        // Values published before the last sender left are visible now.
        known_tail_ = std::max(next_, s.tail.load(std::memory_order_acquire));
        if (next_ == known_tail_) return fail(error, RecvError{RecvErrorKind::Closed});
      }
      if (known_tail_ - next_ > ring) return fail(error, skip_to(known_tail_ - ring));
      if (known_tail_ - next_ > FETCH_AHEAD) s.ring.fetch(next_ + FETCH_AHEAD);
      if (s.ring.read(next_, value)) {
        ++next_;
        return true;
      }
      // Overwritten by a batch that is still being written: every position
      // whose slot that batch takes is lost. Going straight past them,
      // rather than waiting for the tail, keeps a receiver that lags from
      // trailing the sender slot by slot, fighting over each line; and
      // going an eighth of the ring further, values that the next batches
      // would take from under it, spares it a lag report per batch while it
      // catches up.
      std::atomic_thread_fence(std::memory_order_acquire);
      const uint64_t claimed = s.claimed.load(std::memory_order_acquire);
      if (claimed - next_ > ring) return fail(error, skip_to(claimed - ring + ring / 8));
      std::this_thread::yield();
      known_tail_ = std::max(next_, s.tail.load(std::memory_order_acquire));
    }
  }

  static bool fail(RecvError& error, RecvError reason) noexcept {
    error = reason;
    return false;
  }

  // Reports the values before `oldest` as missed and goes on from there.
  RecvError skip_to(uint64_t oldest) {
    const uint64_t missed = oldest - next_;
    next_ = oldest;
    keen_until_ = std::chrono::steady_clock::now() + KEEN_FOR;
    known_tail_ = std::max(known_tail_, next_);
    return RecvError{RecvErrorKind::Lagged, missed};
  }

  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->publish);
      shared_->receivers.fetch_sub(1, std::memory_order_relaxed);
    }
    shared_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
  uint64_t next_ = 0;        // position of the next value to take
  uint64_t known_tail_ = 0;  // the tail as last read
  std::chrono::steady_clock::time_point keen_until_{};  // polling longer until then
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::BroadcastShared<T>>(capacity);
  return {BroadcastSender<T>(shared), BroadcastReceiver<T>(shared, 0)};
}

}  // namespace fendrel
