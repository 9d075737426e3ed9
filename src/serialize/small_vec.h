// A vector that keeps its first N elements inline: the walk's stacks and
// snapshots are short, and a heap allocation for each would cost more
// than the work they hold.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace mavu::ser {

template <class T, size_t N>
class SmallVec {
public:
    SmallVec() noexcept = default;
    SmallVec(const SmallVec&) = delete;
    SmallVec& operator=(const SmallVec&) = delete;
    ~SmallVec() {
        clear();
        if (data_ != inline_data()) ::operator delete(data_);
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& back() noexcept { return data_[size_ - 1]; }

    template <class... Args>
    void emplace_back(Args&&... args) {
        if (size_ == cap_) grow();
        new (data_ + size_) T(std::forward<Args>(args)...);
        ++size_;
    }
    void pop_back() noexcept {
        --size_;
        data_[size_].~T();
    }
    void clear() noexcept {
        while (size_ > 0) pop_back();
    }

private:
    T* inline_data() noexcept { return reinterpret_cast<T*>(inline_); }
    void grow() {
        size_t cap = cap_ * 2;
        T* p = static_cast<T*>(::operator new(cap * sizeof(T)));
        for (size_t i = 0; i < size_; ++i) {
            new (p + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (data_ != inline_data()) ::operator delete(data_);
        data_ = p;
        cap_ = cap;
    }

    alignas(T) unsigned char inline_[N * sizeof(T)];
    T* data_ = inline_data();
    size_t size_ = 0;
    size_t cap_ = N;
};

}  // namespace mavu::ser
