/*
 * Keeps the bytes in a queue of heap blocks and tracks them by four absolute positions that never
 * move back: consumed_ <= examined_ <= committed_ <= written_. Write copies bytes in past
 * committed_, FlushAsync raises committed_ and may hand the bytes to a waiting read, and AdvanceTo
 * raises the reader's two positions, frees blocks and may let a held-back flush go on. One mutex
 * guards all of this state. A call that ends a wait claims the operation under the mutex but
 * completes it after unlocking, so no completion runs with the lock held.
 */
#include "Engine/io/byte_pipe.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace eng {

namespace {

// A pending operation is finished exactly once: by the pipe (result or failure) or by its token.
enum : int { kPending = 0, kFinished = 1 };

}  // namespace

// One waiting read. Whoever moves state from pending to finished through Claim may complete tcs;
// the loser must leave it alone. It is shared so that the token's callback can hold it without
// referring to the pipe.
struct BytePipe::ReadOp {
    TaskCompletionSource<PipeReadResult> tcs;
    std::atomic<int> state{kPending};
    bool Claim() noexcept {
        int expected = kPending;
        return state.compare_exchange_strong(expected, kFinished);
    }
    // A cancelled operation stays in the pipe's pointer until it is replaced, so a non-null
    // pointer alone does not mean that somebody waits.
    bool Pending() const noexcept { return state.load() == kPending; }
};

struct BytePipe::FlushOp {
    TaskCompletionSource<PipeFlushResult> tcs;
    std::atomic<int> state{kPending};
    bool Claim() noexcept {
        int expected = kPending;
        return state.compare_exchange_strong(expected, kFinished);
    }
    bool Pending() const noexcept { return state.load() == kPending; }
};

BytePipe::BytePipe(BytePipeOptions options) : options_(options) {}

BytePipe::~BytePipe() {
    // Waits still pending fail, so that their coroutines resume and drop their registrations.
    std::shared_ptr<ReadOp> read;
    std::shared_ptr<FlushOp> flush;
    {
        std::lock_guard lock(mutex_);
        // A failed Claim means that the token came first, and then there is nothing left to
        // complete here.
        if (pendingRead_ && pendingRead_->Claim()) read = std::move(pendingRead_);
        if (pendingFlush_ && pendingFlush_->Claim()) flush = std::move(pendingFlush_);
    }
    if (read) read->tcs.TrySetException(std::make_exception_ptr(PipeStateError("BytePipe: the pipe was destroyed")));
    if (flush) flush->tcs.TrySetResult(PipeFlushResult{true});
}

void BytePipe::Write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (writerCompleted_) throw PipeStateError("BytePipe: writing after the writer was completed");
    if (readerCompleted_) return;
    while (!bytes.empty()) {
        // The tail is filled before a block is added. With 4096-byte blocks and 4000 bytes used, a
        // write of 200 puts 96 bytes in the tail and 104 in a new block.
        if (blocks_.empty() || blocks_.back().end == blocks_.back().capacity) {
            Block b;
            // A rest larger than the minimum gets one block of its own size, so a single call adds
            // at most one block.
            b.capacity = std::max(options_.minimumSegmentSize, bytes.size());
            b.data = std::make_unique<std::uint8_t[]>(b.capacity);
            blocks_.push_back(std::move(b));
        }
        Block& tail = blocks_.back();
        // Bytes past `end` are not part of any buffer handed to the reader, so they can be
        // written while the reader looks at the bytes before them.
        const std::size_t n = std::min(tail.capacity - tail.end, bytes.size());
        std::memcpy(tail.data.get() + tail.end, bytes.data(), n);
        tail.end += n;
        written_ += n;
        bytes = bytes.subspan(n);
    }
}

// Compares the flushed but unexamined bytes with the threshold: at 65536, a flush goes on with
// 65535 of them and waits with 65536. The subtraction cannot wrap, because examined_ never passes
// committed_.
bool BytePipe::flushMayGoOnLocked() const {
    if (options_.pauseWriterThreshold == 0) return true;
    return committed_ - examined_ < options_.pauseWriterThreshold;
}

Task<PipeFlushResult> BytePipe::FlushAsync(CancellationToken token) {
    std::shared_ptr<ReadOp> readOp;
    PipeReadResult readResult;
    std::shared_ptr<FlushOp> op;
    PipeFlushResult result;
    {
        std::lock_guard lock(mutex_);
        if (writerCompleted_) throw PipeStateError("BytePipe: flushing after the writer was completed");
        // Done before any waiting, so the bytes stay visible to the reader even when the wait is
        // cancelled later.
        committed_ = written_;
        if (readerCompleted_) {
            result.isCompleted = true;
        } else {
            // Claim must succeed before takeReadLocked runs: that call marks a read in progress,
            // and a cancelled read would never be followed by AdvanceTo.
            if (pendingRead_ && committed_ > examined_ && pendingRead_->Claim()) {
                readOp = std::move(pendingRead_);
                readResult = takeReadLocked();
            }
            if (!flushMayGoOnLocked()) {
                op = std::make_shared<FlushOp>();
                pendingFlush_ = op;
            }
        }
    }
    if (readOp) readOp->tcs.TrySetResult(readResult);
    if (!op) co_return result;
    // Lives in this frame: it is dropped when the flush resumes, outside the pipe's lock.
    CancellationRegistration registration(token, [op] {
        if (op->Claim()) op->tcs.TrySetCanceled();
    });
    co_return co_await op->tcs.GetTask();
}

void BytePipe::CompleteWriter(std::exception_ptr error) {
    std::shared_ptr<ReadOp> readOp;
    PipeReadResult readResult;
    std::shared_ptr<FlushOp> flushOp;
    {
        std::lock_guard lock(mutex_);
        if (writerCompleted_) return;
        writerCompleted_ = true;
        writerError_ = error;
        committed_ = written_;
        // Unlike in FlushAsync, no new bytes are needed: the end of the writer alone completes the
        // read, possibly with an empty buffer or one the reader has already examined.
        if (pendingRead_ && pendingRead_->Claim()) {
            readOp = std::move(pendingRead_);
            // With an error no buffer is handed out, so no read is marked as in progress.
            if (!error) readResult = takeReadLocked();
        }
        if (pendingFlush_ && pendingFlush_->Claim()) flushOp = std::move(pendingFlush_);
    }
    if (readOp) {
        if (error) readOp->tcs.TrySetException(error);
        else readOp->tcs.TrySetResult(readResult);
    }
    if (flushOp) flushOp->tcs.TrySetResult(PipeFlushResult{true});
}

// Builds segments over the blocks' heap arrays, not the Block objects, so a Write that adds blocks
// meanwhile does not disturb them. The caller holds the mutex and has made sure that no other
// buffer is out.
PipeReadResult BytePipe::takeReadLocked() {
    readSegments_.clear();
    // Stops at committed_, not at the end of the blocks. With consumed_ 100, committed_ 5000 and
    // written_ 6000 the reader gets 4900 bytes, and the last 1000 stay hidden.
    std::uint64_t left = committed_ - consumed_;
    for (const Block& b : blocks_) {
        if (left == 0) break;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b.end - b.begin, left));
        if (n > 0) readSegments_.emplace_back(b.data.get() + b.begin, n);
        left -= n;
    }
    readInProgress_ = true;
    readLength_ = static_cast<std::size_t>(committed_ - consumed_);
    PipeReadResult r;
    // A single segment is stored inside the view; several are read through readSegments_, which
    // must therefore stay unchanged until AdvanceTo.
    if (readSegments_.size() == 1) r.buffer = ByteSequence(readSegments_[0]);
    else r.buffer = ByteSequence(std::span<const ByteSequence::Segment>(readSegments_));
    r.isCompleted = writerCompleted_;
    return r;
}

Task<PipeReadResult> BytePipe::ReadAsync(CancellationToken token) {
    std::shared_ptr<ReadOp> op;
    {
        std::lock_guard lock(mutex_);
        if (readerCompleted_) throw PipeStateError("BytePipe: reading after the reader was completed");
        if (pendingRead_ && pendingRead_->Pending()) throw PipeStateError("BytePipe: a read is already pending");
        if (readInProgress_) throw PipeStateError("BytePipe: AdvanceTo must end the previous read first");
        if (token.stop_requested()) throw OperationCanceledException();
        // Checked before the data, so a writer's error takes precedence over flushed bytes still
        // unread.
        if (writerCompleted_ && writerError_) std::rethrow_exception(writerError_);
        // Bytes examined but not consumed do not satisfy a read by themselves; once they are
        // joined by new ones, the buffer starts again at consumed_.
        if (committed_ > examined_ || writerCompleted_) co_return takeReadLocked();
        op = std::make_shared<ReadOp>();
        pendingRead_ = op;
    }
    // Lives in this frame: it is dropped when the read resumes, outside the pipe's lock. The
    // callback touches only the operation, never the pipe.
    CancellationRegistration registration(token, [op] {
        if (op->Claim()) op->tcs.TrySetCanceled();
    });
    co_return co_await op->tcs.GetTask();
}

void BytePipe::releaseBlocksLocked() {
    // Drop blocks the reader consumed; keep the last one for reuse when it is empty.
    std::uint64_t left = 0;
    for (const Block& b : blocks_) left += b.end - b.begin;
    const std::uint64_t unconsumed = written_ - consumed_;
    // The blocks still hold what was just consumed, and the difference is what must go: with 100
    // bytes held and written_ - consumed_ now 70, 30 are dropped from the front.
    std::uint64_t drop = left - unconsumed;
    while (drop > 0 && !blocks_.empty()) {
        Block& f = blocks_.front();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(f.end - f.begin, drop));
        f.begin += n;
        drop -= n;
        if (f.begin == f.end) {
            // A last block with room left is rewound, so the next Write overwrites it from offset
            // 0. That is allowed only because the reader's buffer has ended by now.
            if (blocks_.size() > 1 || f.end == f.capacity) blocks_.pop_front();
            else f.begin = f.end = 0;
        }
    }
}

void BytePipe::AdvanceTo(std::size_t consumed, std::size_t examined) {
    std::shared_ptr<FlushOp> flushOp;
    {
        std::lock_guard lock(mutex_);
        if (readerCompleted_) throw PipeStateError("BytePipe: advancing after the reader was completed");
        if (!readInProgress_) throw PipeStateError("BytePipe: AdvanceTo without a read to advance");
        // Checked before anything changes, so after this exception the read is still in progress
        // and can be advanced properly.
        if (consumed > examined || examined > readLength_)
            throw PipeStateError("BytePipe: AdvanceTo needs consumed <= examined <= buffer length");
        const std::uint64_t start = consumed_;
        consumed_ = start + consumed;
        // A later read may examine less than an earlier one did. If 100 bytes were examined and
        // the next call names 50 from the same start, the position stays at 100.
        examined_ = std::max(examined_, start + examined);
        readInProgress_ = false;
        readSegments_.clear();
        releaseBlocksLocked();
        // The lower limit of 1 matters when resumeWriterThreshold is 0: no unsigned count is below
        // 0, so the flush would never resume. With 1 it resumes once everything flushed is
        // examined.
        if (pendingFlush_ && options_.pauseWriterThreshold != 0 &&
            committed_ - examined_ < std::max<std::size_t>(1, options_.resumeWriterThreshold) &&
            pendingFlush_->Claim())
            flushOp = std::move(pendingFlush_);
    }
    if (flushOp) flushOp->tcs.TrySetResult(PipeFlushResult{false});
}

void BytePipe::CompleteReader() {
    std::shared_ptr<ReadOp> readOp;
    std::shared_ptr<FlushOp> flushOp;
    {
        std::lock_guard lock(mutex_);
        if (readerCompleted_) return;
        readerCompleted_ = true;
        // Claimed in the same locked section that sets readerCompleted_, so a flush either is
        // found here or sees the flag and does not wait.
        if (pendingRead_ && pendingRead_->Claim()) readOp = std::move(pendingRead_);
        if (pendingFlush_ && pendingFlush_->Claim()) flushOp = std::move(pendingFlush_);
        // A buffer that is still handed out keeps its blocks until the pipe goes.
        if (!readInProgress_) blocks_.clear();
    }
    if (readOp) readOp->tcs.TrySetException(std::make_exception_ptr(PipeStateError("BytePipe: the reader was completed")));
    if (flushOp) flushOp->tcs.TrySetResult(PipeFlushResult{true});
}

std::size_t BytePipe::BufferedBytes() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(committed_ - consumed_);
}

}  // namespace eng
