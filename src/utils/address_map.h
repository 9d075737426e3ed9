// A map from an object's address to a value, for ids kept per frame.
//
// Open addressing with linear probing and backward-shift deletion: an insert
// or an erase allocates nothing once the table has grown, which matters
// because one entry is written at every recorded call and removed at its
// return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mavu {

template <class V>
class AddressMap {
public:
    // Inserts or replaces.
    void set(uintptr_t key, const V& value) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        size_t i = index(key);
        while (slots_[i].key != 0) {
            if (slots_[i].key == key) {
                slots_[i].value = value;
                return;
            }
            i = (i + 1) & mask();
        }
        slots_[i] = Slot{key, value};
        ++size_;
    }

    const V* find(uintptr_t key) const {
        if (size_ == 0) return nullptr;
        for (size_t i = index(key); slots_[i].key != 0; i = (i + 1) & mask()) {
            if (slots_[i].key == key) return &slots_[i].value;
        }
        return nullptr;
    }

    // Removes the entry of `key` and gives its value, if there is one.
    bool take(uintptr_t key, V* out) {
        if (size_ == 0) return false;
        size_t i = index(key);
        while (slots_[i].key != key) {
            if (slots_[i].key == 0) return false;
            i = (i + 1) & mask();
        }
        if (out != nullptr) *out = slots_[i].value;
        // Shift later members of the probe run back so no lookup stops early.
        size_t hole = i;
        for (size_t j = (i + 1) & mask(); slots_[j].key != 0; j = (j + 1) & mask()) {
            size_t home = index(slots_[j].key);
            bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (movable) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole].key = 0;
        --size_;
        return true;
    }

    size_t size() const noexcept { return size_; }

private:
    struct Slot {
        uintptr_t key = 0;  // 0: empty (no object lives at address 0)
        V value{};
    };

    size_t mask() const noexcept { return slots_.size() - 1; }
    size_t index(uintptr_t key) const noexcept {
        // Object addresses are aligned; the multiply spreads the high bits.
        return size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask();
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        size_ = 0;
        for (const Slot& s : old) {
            if (s.key != 0) set(s.key, s.value);
        }
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
};

}  // namespace mavu
