#pragma once
// A byte pipe: one writer appends bytes and flushes them; one reader awaits the flushed bytes,
// sees them as one read-only (possibly multi-segment) ByteSequence, and tells the pipe how far it
// consumed (those bytes are released) and how far it examined (the next read waits for bytes
// beyond that point). Either side can be completed.
//
// Threads: the writer side and the reader side may each be used from any thread, but each side
// by one caller at a time (one loop writes, one loop reads). Completing either side is safe from
// any thread at any time, also while the other side has an operation pending.
//
// Waits: ReadAsync and a FlushAsync held back by flow control complete through the runtime's
// one-shot completions, so the awaiting coroutine resumes on the executor it awaited on (the
// main-thread queue or the pool), never inside the writer's or the closer's call.
//
// Flow control: FlushAsync waits while the flushed bytes that the reader has not examined reach
// `pauseWriterThreshold`, and goes on once the reader's AdvanceTo brings them below
// `resumeWriterThreshold`. Counting examined (not consumed) bytes lets a reader wait for a frame
// larger than the threshold without stalling the writer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "Engine/io/byte_sequence.hpp"
#include "Engine/runtime/cancellation.hpp"
#include "Engine/runtime/task.hpp"

namespace eng {

// A pipe used against its state: reading after the reader was completed, a second read before
// AdvanceTo, writing after the writer was completed, an advance past the buffer.
class PipeStateError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

struct BytePipeOptions {
    std::size_t pauseWriterThreshold = 65536;   // 0: flushes never wait
    std::size_t resumeWriterThreshold = 32768;  // <= pauseWriterThreshold
    std::size_t minimumSegmentSize = 4096;      // allocation unit of the internal blocks
};

struct PipeReadResult {
    // The flushed bytes not yet consumed. Valid until the next AdvanceTo of this reader (or until
    // the pipe is destroyed); the bytes do not change while it is valid.
    ByteSequence buffer;
    // The writer was completed: no byte will follow `buffer`.
    bool isCompleted = false;
};

struct PipeFlushResult {
    // The reader was completed (or the writer completed while the flush waited): bytes written
    // from now on go nowhere.
    bool isCompleted = false;
};

class BytePipe {
public:
    explicit BytePipe(BytePipeOptions options = {});
    ~BytePipe();
    BytePipe(const BytePipe&) = delete;
    BytePipe& operator=(const BytePipe&) = delete;

    // ---- writer side ----
    // Copies the bytes into the pipe; the reader sees them after the next FlushAsync. Dropped
    // once the reader has completed. After CompleteWriter: PipeStateError.
    void Write(std::span<const std::uint8_t> bytes);
    // Makes everything written so far visible to the reader. Completes at once unless flow control
    // holds it back; fails with OperationCanceledException when the token is cancelled while it
    // waits. After CompleteWriter: PipeStateError.
    [[nodiscard]] Task<PipeFlushResult> FlushAsync(CancellationToken token = {});
    // No more writes. Written bytes are flushed; a pending read completes with isCompleted, or
    // fails with `error` when one is given. A pending flush completes with isCompleted.
    // Idempotent.
    void CompleteWriter(std::exception_ptr error = nullptr);

    // ---- reader side ----
    // Completes when flushed bytes beyond the examined position exist, or the writer completed.
    // Fails with OperationCanceledException when the token is cancelled first (at once when it is
    // cancelled already), with PipeStateError after CompleteReader, while another read is pending
    // or before the previous result was advanced, and with the writer's error when the writer
    // completed with one.
    [[nodiscard]] Task<PipeReadResult> ReadAsync(CancellationToken token = {});
    // Ends the current read: the first `consumed` bytes of its buffer are released, and the next
    // read waits for bytes beyond the first `examined` ones. Needs consumed <= examined <=
    // buffer length, else PipeStateError (as without a read to advance, or after CompleteReader).
    void AdvanceTo(std::size_t consumed, std::size_t examined);
    void AdvanceTo(std::size_t consumed) { AdvanceTo(consumed, consumed); }
    // No more reads. A pending read fails with PipeStateError, a pending flush completes with
    // isCompleted, later writes are dropped. A buffer handed out by the last read stays readable
    // until the pipe is destroyed. Idempotent.
    void CompleteReader();

    // Flushed bytes not yet consumed (diagnostics and tests; any thread).
    std::size_t BufferedBytes() const;

private:
    struct Block {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t capacity = 0;
        std::size_t begin = 0;  // first unconsumed byte
        std::size_t end = 0;    // one past the last written byte
    };
    struct ReadOp;
    struct FlushOp;

    // Under mutex_: the read result over [consumed_, committed_) and the read-in-progress mark.
    PipeReadResult takeReadLocked();
    void releaseBlocksLocked();
    bool flushMayGoOnLocked() const;
    void cancelRead(const std::shared_ptr<ReadOp>& op);
    void cancelFlush(const std::shared_ptr<FlushOp>& op);

    const BytePipeOptions options_;
    mutable std::mutex mutex_;
    std::deque<Block> blocks_;
    std::uint64_t consumed_ = 0;   // absolute position of the first unconsumed byte
    std::uint64_t examined_ = 0;   // absolute position up to which the reader examined
    std::uint64_t committed_ = 0;  // absolute end of the flushed bytes
    std::uint64_t written_ = 0;    // absolute end of the written bytes
    bool readInProgress_ = false;  // a buffer was handed out and not yet advanced
    std::size_t readLength_ = 0;   // length of that buffer
    std::vector<ByteSequence::Segment> readSegments_;  // what that buffer refers to
    std::shared_ptr<ReadOp> pendingRead_;
    std::shared_ptr<FlushOp> pendingFlush_;
    bool writerCompleted_ = false;
    bool readerCompleted_ = false;
    std::exception_ptr writerError_;
};

}  // namespace eng
