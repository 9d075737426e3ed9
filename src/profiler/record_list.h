// Records waiting in a frame buffer until they are written out.
//
// Their bytes are kept back to back in a few large chunks instead of one
// allocation per record: appending is a copy into the current chunk, and a
// document hands whole chunks over without copying them.
//
// Chunks come from a pool that the profiler shares with the documents it
// handed out. A chunk that the storage is done with goes back to the pool
// and is written again: memory that the program touched once stays mapped,
// instead of being given back to the system and faulted in afresh (each new
// page costs microseconds, and now and then milliseconds, inside whatever
// user call is running). The pool also bounds what a recording holds: when
// its limit is reached and documents are still being written, taking a
// chunk waits for one of them to come back.
#pragma once

#include "utils/pyref.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace mavu {

// One block of record bytes.
class Chunk {
public:
    Chunk() noexcept = default;
    explicit Chunk(size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}

    const char* data() const noexcept { return data_.get(); }
    size_t size() const noexcept { return size_; }
    size_t capacity() const noexcept { return capacity_; }
    size_t room() const noexcept { return capacity_ - size_; }
    bool empty() const noexcept { return size_ == 0; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

    void append(std::string_view bytes) noexcept {
        std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    void clear() noexcept { size_ = 0; }

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// How long the recording thread waited in the current event (for memory, or
// while handing a document over), so that the event can say so in a record
// of its own.
struct PauseClock {
    double started = 0;   // timestamp of the first wait, 0 when none
    double seconds = 0;   // total length of the waits
    void add(double start, double length) noexcept {
        if (started == 0) started = start;
        seconds += length;
    }
};

// The calling thread's clock.
PauseClock& this_thread_pause() noexcept;

class ChunkPool {
public:
    // Chunks of this size are kept for reuse; smaller ones serve lists that
    // record little, larger ones a record that does not fit a full chunk.
    static constexpr size_t kFullChunk = size_t(1) << 20;

    // `limit`: bytes of chunks that may exist at once before taking one
    // waits for a document to come back; 0 for no limit.
    explicit ChunkPool(size_t limit) : limit_(limit) { registry_add(this); }
    ~ChunkPool() { registry_remove(this); }
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    size_t limit() const noexcept { return limit_; }

    // A chunk of at least `capacity` bytes. Called with the interpreter
    // lock held; a wait gives it up meanwhile and is added to the thread's
    // pause clock.
    Chunk take(size_t capacity);

    // A chunk whose bytes are no longer needed.
    void give_back(Chunk chunk) noexcept;

    // A chunk goes out with a document / comes back from it.
    void lend(size_t count) noexcept;
    void returned(size_t count) noexcept;

    // Bytes of all chunks that exist, in use or kept for reuse.
    size_t bytes_alive() noexcept {
        std::lock_guard<std::mutex> g(m_);
        return alive_;
    }

    // After fork only the forking thread exists: a thread that held the
    // mutex at that moment is gone, and so are the documents in flight that
    // the parent's storage would have given back. What the child inherited
    // of them is the parent's to write.
    static void reset_after_fork() noexcept;

private:
    bool may_allocate(size_t capacity) const noexcept { return limit_ == 0 || alive_ + capacity <= limit_; }
    static void registry_add(ChunkPool* pool);
    static void registry_remove(ChunkPool* pool);

    std::mutex m_;
    std::condition_variable returned_cv_;
    std::vector<Chunk> free_;   // full chunks ready for reuse
    size_t alive_ = 0;          // bytes of every chunk that exists
    size_t lent_ = 0;           // chunks out with documents
    const size_t limit_;
};

class RecordList {
public:
    // Appends one record, taking a new chunk from `pool` when the current
    // one is full.
    void append(std::string_view record, ChunkPool& pool) {
        if (chunks_.empty() || chunks_.back().room() < record.size()) new_chunk(record.size(), pool);
        chunks_.back().append(record);
        ++count_;
        bytes_ += record.size();
    }

    size_t size() const noexcept { return count_; }
    size_t bytes() const noexcept { return bytes_; }
    bool empty() const noexcept { return count_ == 0; }
    // The records' bytes, in order of arrival.
    const std::vector<Chunk>& chunks() const noexcept { return chunks_; }
    std::vector<Chunk>& chunks() noexcept { return chunks_; }

    // Moves the records into `into` (which must be empty); this list keeps
    // its chunk size, so a busy list does not grow again from small chunks
    // after each document.
    void take_records(RecordList& into) noexcept {
        into.chunks_.swap(chunks_);
        into.count_ = count_;
        into.bytes_ = bytes_;
        count_ = 0;
        bytes_ = 0;
    }

    // Gives every chunk back to `pool` and empties the list.
    void release_to(ChunkPool& pool) noexcept {
        for (Chunk& c : chunks_) pool.give_back(std::move(c));
        chunks_.clear();
        count_ = 0;
        bytes_ = 0;
    }

private:
    static constexpr size_t kFirstChunk = 4096;

    void new_chunk(size_t needed, ChunkPool& pool) {
        // Small lists (a thread that records a little) stay small; busy ones
        // grow to full chunks.
        size_t capacity = std::max(needed, next_chunk_);
        next_chunk_ = std::min(next_chunk_ * 2, ChunkPool::kFullChunk);
        chunks_.push_back(pool.take(capacity));
    }

    std::vector<Chunk> chunks_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    size_t next_chunk_ = kFirstChunk;
};

}  // namespace mavu
