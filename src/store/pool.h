// Storage for the records of the tables: appended in chunks, never moved,
// so that a record's address stays valid for the whole run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tolven {

/// Records of one kind, numbered in the order they were added.
template <typename Record>
class Pool {
 public:
  /// Adds a default record at the end and returns it.
  Record& append() {
    if (size_ % CHUNK == 0)
      chunks_.push_back(std::make_unique<Record[]>(CHUNK));
    return chunks_.back()[size_++ % CHUNK];
  }
  Record& operator[](std::size_t index) {
    return chunks_[index / CHUNK][index % CHUNK];
  }
  const Record& operator[](std::size_t index) const {
    return chunks_[index / CHUNK][index % CHUNK];
  }
  std::size_t size() const { return size_; }

  /// Removes the record added last.
  void pop_back() {
    --size_;
    chunks_[size_ / CHUNK][size_ % CHUNK] = Record{};
  }

 private:
  static constexpr std::size_t CHUNK = 1024;
  std::vector<std::unique_ptr<Record[]>> chunks_;
  std::size_t size_ = 0;
};

/// An index from texts to the records of a Pool, by open addressing: eight
/// bytes a slot, no allocation per record. It never changes the order of
/// anything; the records keep their own lists. Each slot keeps the low half
/// of its text's hash beside the record's number: the slot's place comes
/// from it, it screens the records compared on a look-up, and growing the
/// index moves the slots without looking at a record.
template <typename Record, std::string_view (*key)(const Record&)>
class TextIndex {
 public:
  /// The number of the record whose key is `text`, or -1.
  std::int64_t find(const Pool<Record>& pool, std::string_view text) const {
    return find(pool, text, hash_of(text));
  }

  /// The same, given `hash`, the std::hash of `text` made elsewhere.
  std::int64_t find(const Pool<Record>& pool, std::string_view text,
                    std::uint64_t hash) const {
    if (slots_.empty()) return -1;
    std::uint32_t low = low_half(hash);
    for (std::size_t at = low & mask(); slots_[at].index != EMPTY;
         at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.hash == low && key(pool[slot.index]) == text) return slot.index;
    }
    return -1;
  }

  /// Removes record number `index`, which is in the index.
  void erase(const Pool<Record>& pool, std::uint32_t index) {
    std::size_t at = low_half(hash_of(key(pool[index]))) & mask();
    while (slots_[at].index != index) at = (at + 1) & mask();
    // Backward shift: move up every later slot of the run that may sit in
    // the hole, so that no look-up stops early.
    std::size_t hole = at;
    for (std::size_t next = (hole + 1) & mask(); slots_[next].index != EMPTY;
         next = (next + 1) & mask()) {
      std::size_t home = slots_[next].hash & mask();
      bool may_move = hole <= next ? (home <= hole || home > next)
                                   : (home <= hole && home > next);
      if (may_move) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole] = Slot{};
    --used_;
  }

  /// Adds record number `index`, whose key is not in the index yet.
  void insert(const Pool<Record>& pool, std::uint32_t index) {
    // At most four slots in five are used: probes stay short, and the
    // table stays small.
    if ((used_ + 1) * 5 > slots_.size() * 4) grow();
    place({low_half(hash_of(key(pool[index]))), index});
    ++used_;
  }

 private:
  static constexpr std::uint32_t EMPTY = UINT32_MAX;  // no record has it
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t index = EMPTY;
  };

  static std::uint64_t hash_of(std::string_view text) {
    return std::hash<std::string_view>{}(text);
  }
  static std::uint32_t low_half(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash);
  }
  std::size_t mask() const { return slots_.size() - 1; }

  void place(const Slot& slot) {
    std::size_t at = slot.hash & mask();
    while (slots_[at].index != EMPTY) at = (at + 1) & mask();
    slots_[at] = slot;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    for (const Slot& slot : old)
      if (slot.index != EMPTY) place(slot);
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

/// Owned copies of texts, packed into large blocks; the text handed out stays
/// valid for the whole run.
class TextArena {
 public:
  std::string_view store(std::string_view text) {
    if (text.size() > BLOCK / 4) {
      large_.push_back(std::make_unique<char[]>(text.size()));
      std::copy(text.begin(), text.end(), large_.back().get());
      return {large_.back().get(), text.size()};
    }
    if (text.size() > left_) {
      blocks_.push_back(std::make_unique<char[]>(BLOCK));
      cursor_ = blocks_.back().get();
      left_ = BLOCK;
    }
    char* copy = cursor_;
    std::copy(text.begin(), text.end(), copy);
    cursor_ += text.size();
    left_ -= text.size();
    return {copy, text.size()};
  }

  /// Gives back the room of `text` when it was the last text stored.
  void release_last(std::string_view text) {
    if (!blocks_.empty() && text.data() + text.size() == cursor_ &&
        text.size() <= BLOCK - left_) {
      cursor_ -= text.size();
      left_ += text.size();
    }
  }

 private:
  static constexpr std::size_t BLOCK = 1 << 16;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace tolven
