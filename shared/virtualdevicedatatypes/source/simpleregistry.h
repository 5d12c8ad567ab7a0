// A name-keyed store of shared configuration records.
//
// The registry maps a key to a std::shared_ptr of its record. Copying a
// registry copies the map entry by entry, so both copies refer to the same
// records: a change made to a record through one copy is seen through the
// other, while registering or unregistering in one copy leaves the other
// alone. A record replaced or unregistered is handed back to the caller and
// stays alive for as long as someone holds it.
//
// Iteration order (GetAll) is the hash map's and carries no meaning.
// No locking: a registry is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {

template <typename K, typename T>
class SimpleRegistry {
 public:
  using Record = std::shared_ptr<T>;

  SimpleRegistry() = default;
  SimpleRegistry(const SimpleRegistry&) = default;
  SimpleRegistry(SimpleRegistry&&) noexcept = default;
  SimpleRegistry& operator=(const SimpleRegistry&) = default;
  SimpleRegistry& operator=(SimpleRegistry&&) noexcept = default;
  virtual ~SimpleRegistry() = default;

  // Asked by Register when `key` is taken: true keeps `existing` and drops
  // `incoming`. The base class always lets the incoming record replace.
  virtual bool KeepExisting(const T* /*existing*/, const T* /*incoming*/) { return false; }
  // Called by Register after `record` has been stored.
  virtual void OnRegistered(T* /*record*/) {}

  // Stores `record` under `key`. Returns the record it replaced, or null
  // when the key was new (or KeepExisting refused the incoming record).
  Record Register(const K& key, Record record) {
    Record replaced;
    auto it = map_.find(key);
    if (it != map_.end()) {
      if (KeepExisting(it->second.get(), record.get())) return nullptr;
      replaced = std::move(it->second);
      it->second = std::move(record);
    } else {
      it = map_.emplace(key, std::move(record)).first;
    }
    OnRegistered(it->second.get());
    return replaced;
  }

  // Removes the entry of `key` and returns its record; null when absent.
  Record Unregister(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    Record removed = std::move(it->second);
    map_.erase(it);
    return removed;
  }

  // The record of `key`, or null.
  Record Find(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }

  bool Contains(const K& key) const { return map_.count(key) != 0; }

  // Every stored record, in no particular order.
  std::vector<Record> GetAll() const {
    std::vector<Record> all;
    all.reserve(map_.size());
    for (const auto& entry : map_) all.push_back(entry.second);
    return all;
  }
  // The same as GetAll.
  std::vector<Record> GetValues() const { return GetAll(); }

  std::size_t Size() const { return map_.size(); }
  bool Empty() const { return map_.empty(); }

 private:
  std::unordered_map<K, Record> map_;
};

}  // namespace qv
