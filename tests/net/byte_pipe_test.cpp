// The byte pipe: flush visibility, consumed and examined positions, completion of either side,
// cancellation, flow control, where awaiting code resumes, and a threaded transfer.
#include "Engine/io/byte_pipe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Assets/script/TaskExtension/SwitchToMainThread.h"
#include "Engine/runtime/async.hpp"
#include "tests/support/test_support.hpp"

using namespace std::chrono_literals;
using eng::BytePipe;
using eng::BytePipeOptions;
using eng::PipeReadResult;
using eng::Task;

namespace {

// Borrows the string's bytes without copying. A temporary such as bytesOf("abc") lives only until
// the end of its statement, so it may be passed straight to Write but the span must not be kept.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sizes the string first, then copies from offset 0, so a view split over several segments comes
// out as one text and an empty view gives an empty string.
std::string textOf(const eng::ByteSequence& seq) {
    std::string out(seq.Length(), '\0');
    seq.CopyTo(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    return out;
}

// Awaits one read on the calling thread's executor and keeps the result.
struct ReadProbe {
    // Stays empty when the read fails, so tests look at done and error before they dereference it.
    std::optional<PipeReadResult> result;
    std::exception_ptr error;
    bool done = false;
    Task<void> task;
};

// The coroutine keeps references to the pipe and the probe across its suspension, so both must
// outlive it. A failure is stored in the probe instead of leaving through the task, which lets a
// test poll one flag for either ending.
Task<void> readInto(BytePipe& pipe, ReadProbe& probe, eng::CancellationToken token = {}) {
    try {
        probe.result = co_await pipe.ReadAsync(token);
    } catch (...) {
        probe.error = std::current_exception();
    }
    // Set last on both paths: once it is true, either result or error has been filled in.
    probe.done = true;
}

// Rethrows the stored exception to test its type, so classes derived from E match too. A null
// pointer or an exception of another type gives false.
template <class E>
bool failedWith(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

// For checks that something has not happened: it gives a wrongly completed read 20 ms to show
// itself before the test asserts that it is still waiting.
void pumpBriefly() { gc::test::PumpFor(20ms); }

}  // namespace

TEST(BytePipe, WrittenBytesReachTheReaderOnlyAfterFlush) {
    BytePipe pipe;
    ReadProbe probe;
    // Started while the pipe is empty, so the read is already waiting when the bytes are written
    // and only the flush can complete it.
    probe.task = readInto(pipe, probe);
    pipe.Write(bytesOf("abc"));
    pumpBriefly();
    EXPECT_FALSE(probe.done) << "unflushed bytes must not complete a read";

    auto flushed = pipe.FlushAsync();
    ASSERT_TRUE(flushed.IsCompleted());
    // On a flush result, isCompleted tells whether the reader has finished; here it is still
    // reading.
    EXPECT_FALSE(flushed.Result().isCompleted);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return probe.done; }, 2s));
    ASSERT_FALSE(probe.error);
    EXPECT_EQ(textOf(probe.result->buffer), "abc");
    EXPECT_FALSE(probe.result->isCompleted);
}

TEST(BytePipe, ManySmallWritesComeBackInOrderAcrossSegments) {
    BytePipe pipe(BytePipeOptions{0, 0, 4});
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        const std::string part = std::to_string(i) + ",";
        expected += part;
        pipe.Write(bytesOf(part));
    }
    (void)pipe.FlushAsync();
    auto read = pipe.ReadAsync();
    ASSERT_TRUE(read.IsCompleted());
    const auto r = read.Result();
    // The parts add up to 110 bytes, ten of two characters and thirty of three, and must arrive as
    // several segments, so the comparison below also covers joining them.
    EXPECT_FALSE(r.buffer.IsSingleSegment());
    EXPECT_EQ(textOf(r.buffer), expected);

    // Consuming part of the view releases exactly that part.
    pipe.AdvanceTo(10, 10);
    // The ten bytes consumed are "0,1,2,3,4,", so the rest starts at "5," and 100 bytes stay
    // buffered. Nothing past them was marked examined, which is why this read completes without
    // another flush.
    auto rest = pipe.ReadAsync();
    ASSERT_TRUE(rest.IsCompleted());
    EXPECT_EQ(textOf(rest.Result().buffer), expected.substr(10));
    EXPECT_EQ(pipe.BufferedBytes(), expected.size() - 10);
}

TEST(BytePipe, NextReadWaitsForBytesBeyondExamined) {
    BytePipe pipe;
    pipe.Write(bytesOf("abcd"));
    (void)pipe.FlushAsync();
    auto first = pipe.ReadAsync();
    ASSERT_TRUE(first.IsCompleted());
    pipe.AdvanceTo(0, 4);  // nothing consumed, everything examined

    ReadProbe probe;
    probe.task = readInto(pipe, probe);
    pumpBriefly();
    EXPECT_FALSE(probe.done) << "no byte beyond the examined position yet";

    // The fifth byte lies past examined position 4, so its flush completes the waiting read. The
    // view still starts at the first unconsumed byte.
    pipe.Write(bytesOf("e"));
    (void)pipe.FlushAsync();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return probe.done; }, 2s));
    EXPECT_EQ(textOf(probe.result->buffer), "abcde") << "unconsumed bytes stay in front";

    // Examined short of the end: the rest is offered again at once.
    pipe.AdvanceTo(2, 2);
    // Positions count from the start of the latest view: 2 into "abcde" leaves "cde".
    auto again = pipe.ReadAsync();
    ASSERT_TRUE(again.IsCompleted());
    EXPECT_EQ(textOf(again.Result().buffer), "cde");
}

TEST(BytePipe, MisuseIsRefused) {
    BytePipe pipe;
    pipe.Write(bytesOf("xy"));
    (void)pipe.FlushAsync();
    EXPECT_THROW(pipe.AdvanceTo(0), eng::PipeStateError) << "no read to advance";
    auto read = pipe.ReadAsync();
    ASSERT_TRUE(read.IsCompleted());
    // ReadAsync reports misuse through the returned task, whereas AdvanceTo and Write throw from
    // the call itself.
    auto second = pipe.ReadAsync();
    ASSERT_TRUE(second.IsCompleted());
    EXPECT_TRUE(failedWith<eng::PipeStateError>(second.Error())) << "a read before AdvanceTo";
    EXPECT_THROW(pipe.AdvanceTo(2, 1), eng::PipeStateError) << "consumed past examined";
    EXPECT_THROW(pipe.AdvanceTo(0, 3), eng::PipeStateError) << "examined past the buffer";
    // Accepted only because the two refused advances above changed nothing and left the first read
    // open.
    pipe.AdvanceTo(2);
    pipe.CompleteWriter();
    EXPECT_THROW(pipe.Write(bytesOf("z")), eng::PipeStateError);
    auto flush = pipe.FlushAsync();
    EXPECT_TRUE(failedWith<eng::PipeStateError>(flush.Error()));
}

TEST(BytePipe, CancelledReadFailsAndLeavesThePipeUsable) {
    BytePipe pipe;
    eng::CancellationTokenSource cts;
    ReadProbe probe;
    probe.task = readInto(pipe, probe, cts.Token());
    pumpBriefly();
    ASSERT_FALSE(probe.done);
    // Cancelling ends the waiting read without closing the pipe or consuming anything.
    cts.Cancel();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return probe.done; }, 2s));
    EXPECT_TRUE(failedWith<eng::OperationCanceledException>(probe.error));

    // A token cancelled before the read fails it at once, even with bytes waiting.
    pipe.Write(bytesOf("q"));
    (void)pipe.FlushAsync();
    auto pre = pipe.ReadAsync(cts.Token());
    ASSERT_TRUE(pre.IsCompleted());
    EXPECT_TRUE(failedWith<eng::OperationCanceledException>(pre.Error()));

    // A failed read hands out no buffer, so no AdvanceTo is due before this one. The bytes that
    // the cancelled read passed over are still there.
    auto ok = pipe.ReadAsync();
    ASSERT_TRUE(ok.IsCompleted());
    EXPECT_EQ(textOf(ok.Result().buffer), "q");
}

TEST(BytePipe, WriterCompletionEndsTheStream) {
    struct Case {
        const char* name;
        bool withError;
    };
    for (const Case c : {Case{"plain", false}, Case{"with error", true}}) {
        SCOPED_TRACE(c.name);
        BytePipe pipe;
        pipe.Write(bytesOf("tail"));  // written, not flushed: completion commits it
        ReadProbe probe;
        probe.task = readInto(pipe, probe);
        // With an error, the waiting read fails with it and does not deliver "tail" first.
        if (c.withError) pipe.CompleteWriter(std::make_exception_ptr(std::runtime_error("peer reset")));
        else pipe.CompleteWriter();
        pipe.CompleteWriter();  // idempotent
        ASSERT_TRUE(gc::test::PumpUntil([&] { return probe.done; }, 2s));
        if (c.withError) {
            EXPECT_TRUE(failedWith<std::runtime_error>(probe.error));
            // The failed read left no result to check and nothing to advance.
            continue;
        }
        ASSERT_FALSE(probe.error);
        EXPECT_TRUE(probe.result->isCompleted);
        EXPECT_EQ(textOf(probe.result->buffer), "tail");
        pipe.AdvanceTo(4);
        // With all four bytes consumed, a further read does not wait: it returns an empty buffer
        // with isCompleted set, which is the reader's signal to stop.
        auto after = pipe.ReadAsync();
        ASSERT_TRUE(after.IsCompleted());
        EXPECT_TRUE(after.Result().isCompleted);
        EXPECT_EQ(after.Result().buffer.Length(), 0u);
    }
}

TEST(BytePipe, ReaderCompletionFailsThePendingReadAndEndsTheWriter) {
    BytePipe pipe;
    ReadProbe probe;
    probe.task = readInto(pipe, probe);
    pumpBriefly();
    pipe.CompleteReader();
    pipe.CompleteReader();  // idempotent
    ASSERT_TRUE(gc::test::PumpUntil([&] { return probe.done; }, 2s));
    EXPECT_TRUE(failedWith<eng::PipeStateError>(probe.error));

    // Writing after the reader has finished does not throw, unlike writing after CompleteWriter.
    // The writer learns of it from isCompleted on the flush, which returns at once.
    pipe.Write(bytesOf("dropped"));
    auto flushed = pipe.FlushAsync();
    ASSERT_TRUE(flushed.IsCompleted());
    EXPECT_TRUE(flushed.Result().isCompleted);
    auto read = pipe.ReadAsync();
    EXPECT_TRUE(failedWith<eng::PipeStateError>(read.Error()));
}

TEST(BytePipe, BufferHandedOutStaysReadableAfterReaderCompletion) {
    // The receive loop may close its socket (and so the pipe) from a packet it is dispatching
    // while it still walks the buffer of that read.
    BytePipe pipe(BytePipeOptions{0, 0, 8});
    const std::string text(100, 'k');
    pipe.Write(bytesOf(text));
    (void)pipe.FlushAsync();
    auto read = pipe.ReadAsync();
    ASSERT_TRUE(read.IsCompleted());
    // Copied out before both sides complete; all 100 bytes must remain readable through this view
    // afterwards.
    const auto buffer = read.Result().buffer;
    pipe.CompleteReader();
    pipe.CompleteWriter();
    EXPECT_EQ(textOf(buffer), text);
    // Completing the reader also closes its open read, so even an advance by zero is refused.
    EXPECT_THROW(pipe.AdvanceTo(0), eng::PipeStateError);
}

TEST(BytePipe, FlushWaitsWhileTooMuchIsUnexamined) {
    BytePipe pipe(BytePipeOptions{8, 4, 16});
    pipe.Write(bytesOf("1234567"));
    auto below = pipe.FlushAsync();
    EXPECT_TRUE(below.IsCompleted()) << "7 unexamined bytes are under the pause threshold";
    // Unexamined bytes add up across flushes: 7 + 1 = 8, and reaching the threshold is enough to
    // hold the flush.
    pipe.Write(bytesOf("8"));
    auto held = pipe.FlushAsync();
    EXPECT_FALSE(held.IsCompleted()) << "8 unexamined bytes reach the pause threshold";

    // Examining without consuming lets the writer go on: a reader waiting for a long frame
    // must not stall the bytes that complete it.
    auto read = pipe.ReadAsync();
    ASSERT_TRUE(read.IsCompleted());
    EXPECT_EQ(read.Result().buffer.Length(), 8u);
    // Unexamined bytes drop from 8 to 0 while all 8 remain buffered, so the release depends on the
    // examined position and not on consumption.
    pipe.AdvanceTo(0, 8);
    ASSERT_TRUE(gc::test::PumpUntil([&] { return held.IsCompleted(); }, 2s));
    EXPECT_FALSE(held.Result().isCompleted);

    // A held flush is cancellable, and completing the reader releases one.
    pipe.Write(bytesOf("abcdefgh"));
    eng::CancellationTokenSource cts;
    auto cancelled = pipe.FlushAsync(cts.Token());
    ASSERT_FALSE(cancelled.IsCompleted());
    cts.Cancel();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return cancelled.IsCompleted(); }, 2s));
    EXPECT_TRUE(failedWith<eng::OperationCanceledException>(cancelled.Error()));
    // Cancelling the flush did not take back its eight bytes. With this one, 9 are unexamined, so
    // the next flush is held as well; a single byte alone would have passed.
    pipe.Write(bytesOf("i"));
    auto released = pipe.FlushAsync();
    ASSERT_FALSE(released.IsCompleted());
    pipe.CompleteReader();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return released.IsCompleted(); }, 2s));
    EXPECT_TRUE(released.Result().isCompleted);
}

TEST(BytePipe, ReadResumesOnTheAwaitingExecutor) {
    BytePipe pipe;
    // Awaited on the main thread, completed by a flush on a pool thread.
    std::atomic<bool> mainDone{false}, resumedOnMain{false};
    // The coroutine reaches its captures through the lambda object, so the lambda is a named local
    // that outlives it, not a temporary.
    auto onMain = [&]() -> Task<void> {
        (void)co_await pipe.ReadAsync();
        resumedOnMain = TaskExt::IsMainThread();
        mainDone = true;
    };
    auto t1 = onMain();
    auto writer = eng::RunOnPool([&] {
        pipe.Write(bytesOf("m"));
        (void)pipe.FlushAsync();
    });
    ASSERT_TRUE(gc::test::PumpUntil([&] { return mainDone.load(); }, 2s));
    EXPECT_TRUE(resumedOnMain);
    // Closes the first read and empties the pipe; otherwise the pool coroutine's read would be
    // refused as a second one.
    pipe.AdvanceTo(1);

    // Awaited on a pool thread, completed by a flush on the main thread.
    std::atomic<bool> poolDone{false}, resumedOnPool{false}, aboutToRead{false};
    auto onPool = [&]() -> Task<void> {
        co_await eng::ResumeOnPool();
        // Set just before the read, so the flush below may come before or after the coroutine
        // suspends. It must continue on the pool in either order.
        aboutToRead = true;
        (void)co_await pipe.ReadAsync();
        resumedOnPool = eng::Pool().RunsOnCurrentThread();
        poolDone = true;
    };
    auto t2 = onPool();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return aboutToRead.load(); }, 2s));
    pipe.Write(bytesOf("p"));
    (void)pipe.FlushAsync();
    ASSERT_TRUE(gc::test::PumpUntil([&] { return poolDone.load(); }, 2s));
    EXPECT_TRUE(resumedOnPool);
    EXPECT_TRUE(TaskExt::IsMainThread());
    (void)writer;
}

TEST(BytePipe, ThreadedTransferKeepsEveryByteInOrder) {
    // A pool writer and a pool reader with tiny blocks and thresholds, so that flow control, block
    // reuse and multi-segment views are all exercised; the reader consumes uneven amounts.
    BytePipe pipe(BytePipeOptions{64, 16, 8});
    constexpr std::size_t total = 200000;
    auto writer = [&]() -> Task<void> {
        co_await eng::ResumeOnPool();
        // Fixed seeds here and in the reader keep the sequence of random numbers the same on every
        // run, though thread timing still varies.
        std::mt19937 rng(7);
        std::vector<uint8_t> chunk;
        std::size_t sent = 0;
        while (sent < total) {
            const std::size_t n = std::min<std::size_t>(total - sent, 1 + rng() % 50);
            chunk.resize(n);
            // Each value depends on the byte's position in the whole stream (7, 38, 69, ...) and
            // the pattern repeats only every 256 bytes, so a lost, doubled or swapped byte shows
            // up as a mismatch.
            for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((sent + i) * 31 + 7);
            pipe.Write(chunk);
            sent += n;
            (void)co_await pipe.FlushAsync();
        }
        pipe.CompleteWriter();
    };
    std::atomic<std::size_t> received{0};
    std::atomic<bool> mismatch{false}, finished{false};
    auto reader = [&]() -> Task<void> {
        co_await eng::ResumeOnPool();
        std::mt19937 rng(11);
        for (;;) {
            const auto r = co_await pipe.ReadAsync();
            const std::size_t len = r.buffer.Length();
            // Takes anything from 0 to len bytes; the + 1 also avoids a modulo by zero on an empty
            // view. The last view is taken whole because no read follows it.
            const std::size_t take = r.isCompleted ? len : std::min<std::size_t>(len, rng() % (len + 1));
            // The received count moves only after this loop, so received + i is the same stream
            // position the writer used for that byte.
            for (std::size_t i = 0; i < take; ++i)
                if (r.buffer.At(i) != static_cast<uint8_t>((received + i) * 31 + 7)) mismatch = true;
            received += take;
            // Marks the whole view examined however little was taken, so a held writer can go on
            // and the next read waits for news. With len 40 and take 10, the other 30 bytes lead
            // the next view.
            pipe.AdvanceTo(take, len);
            if (r.isCompleted) break;
        }
        finished = true;
    };
    auto w = writer();
    auto r = reader();
    // Waits for both sides, since the two coroutines use the pipe and counters of this test by
    // reference. A stalled transfer fails here after 30 s.
    ASSERT_TRUE(gc::test::PumpUntil([&] { return finished.load() && w.IsCompleted(); }, 30s));
    EXPECT_FALSE(mismatch);
    EXPECT_EQ(received.load(), total);
    EXPECT_FALSE(w.IsFaulted());
    EXPECT_FALSE(r.IsFaulted());
}
