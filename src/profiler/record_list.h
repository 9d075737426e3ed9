// Records waiting in a frame buffer until a trace is built.
//
// Their bytes are kept back to back in a few large chunks instead of one
// allocation per record: appending is a copy into the current chunk, and
// building a trace copies whole chunks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mavu {

class RecordList {
public:
    void append(std::string_view record) {
        if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < record.size()) {
            new_chunk(record.size());
        }
        chunks_.back().append(record);
        ++count_;
        bytes_ += record.size();
    }

    size_t size() const noexcept { return count_; }
    size_t bytes() const noexcept { return bytes_; }
    bool empty() const noexcept { return count_ == 0; }
    // The records' bytes, in order of arrival.
    const std::vector<std::string>& chunks() const noexcept { return chunks_; }

    void swap(RecordList& other) noexcept {
        chunks_.swap(other.chunks_);
        std::swap(count_, other.count_);
        std::swap(bytes_, other.bytes_);
        std::swap(next_chunk_, other.next_chunk_);
    }

private:
    static constexpr size_t kFirstChunk = 4096;
    static constexpr size_t kLargestChunk = size_t(1) << 20;

    void new_chunk(size_t needed) {
        // Small lists (a thread that records a little) stay small; busy ones
        // grow to megabyte chunks.
        size_t capacity = std::max(needed, next_chunk_);
        next_chunk_ = std::min(next_chunk_ * 2, kLargestChunk);
        chunks_.emplace_back();
        chunks_.back().reserve(capacity);
    }

    std::vector<std::string> chunks_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    size_t next_chunk_ = kFirstChunk;
};

}  // namespace mavu
