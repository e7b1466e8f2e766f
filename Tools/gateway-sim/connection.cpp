// A connection's frame I/O: reading and cutting the client's frames, answering them, and the
// outbox that sends frames one after another (split into pieces when asked).
#include <fmt/format.h>

#include <algorithm>

#include "Tools/gateway-sim/session.hpp"

namespace gcsim::detail {

// The birth time is stamped before the stalls are planned, since they are counted from the start
// of the connection rather than from its handshake.
void Session::Begin() {
    asio::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);  // split segments must leave one by one
    born_ = SteadyClock::now();
    PlanStalls();
    Read();
}

// Every end of a connection comes through here. Setting closed_ first makes later calls return at
// once, and the read, write and echo handlers that still complete afterwards test it and do
// nothing. Those handlers hold their own reference to the session, so it outlives its removal from
// the map until they have run.
void Session::Close(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    auto keep = shared_from_this();  // the sessions map may hold the last reference
    // Counters and log first, so whoever sees the end of the stream sees why.
    sim_.Log(fmt::format("conn {} closed: {}", id_, reason));
    sim_.UpdateConnection(id_, [&](ConnectionInfo& c) {
        c.open = false;
        c.closeReason = reason;
    });
    sim_.Update([](SimCounters& c) { ++c.connectionsClosed; });
    asio::error_code ec;
    afterTimer_.cancel();
    writeTimer_.cancel();
    stallTimer_.cancel();
    // Cancelling doesn't run the handlers here; they come later with an error. Each one owns its
    // timer through a shared_ptr, so clearing the list now is harmless.
    for (auto& t : heartTimers_) t->cancel();
    heartTimers_.clear();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    sim_.sessions.erase(id_);
}

void Session::SendFrame(std::uint8_t flag, std::span<const std::uint8_t> body) {
    Queue(detail::BuildFrame(flag, netId_, serverId_, body), flag, netId_, serverId_,
          static_cast<std::int32_t>(body.size()), kHeadLen + static_cast<std::int32_t>(body.size()), false);
}

// One read is pending at a time, because all reads share chunk_; the next starts only after
// Drain() has dealt with the bytes of this one.
void Session::Read() {
    if (closed_) return;
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(chunk_), [this, self](const asio::error_code& ec, std::size_t n) {
        if (closed_) return;
        if (ec) {
            Close(ec == asio::error::eof ? "peer closed" : fmt::format("read failed: {}", ec.message()));
            return;
        }
        if (!reading_) return;  // stopped on purpose: what arrived now stays unread
        inbox_.insert(inbox_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
        Drain();
        if (!closed_ && reading_) Read();
    });
}

// One read can bring several frames or only part of one. Whole frames are handled in turn and
// removed together at the end: with frames of 21 and 30 bytes followed by 5 bytes of a third,
// `used` reaches 51 and the 5 bytes wait for the next read.
void Session::Drain() {
    std::size_t used = 0;
    while (!closed_ && reading_) {
        // The frame's body points into scratch_, which the next cut reuses, so anything OnFrame()
        // keeps for later has to be copied.
        auto cut = detail::CutFrame(std::span<const std::uint8_t>(inbox_).subspan(used), scratch_);
        if (cut.status == detail::CutStatus::NeedMore) break;
        if (cut.status == detail::CutStatus::Bad) {
            BadFrame(cut.error);
            return;
        }
        used += cut.consumed;
        OnFrame(cut.frame, cut.lengthField);
    }
    if (closed_) return;
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(used));
}

void Session::BadFrame(const std::string& why) {
    sim_.Log(fmt::format("conn {}: bad frame from client: {}; disconnecting", id_, why));
    sim_.Update([](SimCounters& c) { ++c.badFrames; });
    Close(fmt::format("bad frame: {}", why));
}

// The frame is traced before its kind is checked, so a frame that ends the connection still shows
// up in the trace.
void Session::OnFrame(const detail::Frame& f, std::int32_t lengthField) {
    sim_.Trace(TraceEvent{std::chrono::system_clock::now(), id_, Direction::In, f.flag, f.netId, f.serverId,
                          static_cast<std::int32_t>(f.body.size()), lengthField, false});
    if (!IsKnownKind(f.flag)) {
        BadFrame(fmt::format("unknown packet kind {}", f.flag));
        return;
    }
    // Counted ahead of the handshake check: a HEART sent before any SYN appears both here and in
    // badFrames.
    sim_.Update([&](SimCounters& c) { ++c.framesByKind[f.flag]; });

    if (phase_ == Phase::AwaitSyn) {
        if (f.flag != kind::SYN) {
            BadFrame(fmt::format("first frame is {}, expected SYN", KindName(f.flag)));
            return;
        }
        OnSyn(f);
        return;
    }
    switch (f.flag) {
        case kind::SYN:
            // Only the recorded SYN fields change. No second reply goes out, and netId_ stays as
            // it was.
            sim_.UpdateConnection(id_, [&](ConnectionInfo& c) {
                c.synNetId = f.netId;
                c.synServerId = f.serverId;
            });
            sim_.Log(fmt::format("conn {}: SYN again (netId={}), ignored", id_, f.netId));
            break;
        case kind::HEART:
            if (phase_ == Phase::Accepted) EchoHeart(f);
            break;
        case kind::MSG:
            if (phase_ == Phase::Accepted && Opt().echoMessages) {
                sim_.Update([](SimCounters& c) { ++c.messagesEchoed; });
                // The echo carries this connection's net id, not the one the client wrote, but
                // keeps the client's server id.
                Queue(detail::BuildFrame(kind::MSG, netId_, f.serverId, f.body), kind::MSG, netId_, f.serverId,
                      static_cast<std::int32_t>(f.body.size()), lengthField, false);
            }
            break;
        default:
            break;  // gateway-to-client kinds coming back: nothing to do
    }
}

// The reply is built straight away, even for a late echo, because f.body won't last until a timer
// fires.
void Session::EchoHeart(const detail::Frame& f) {
    if (heartMode_ == HeartMode::Off) return;
    auto frame = detail::BuildFrame(kind::HEART, netId_, f.serverId, f.body);
    const auto bodyLen = static_cast<std::int32_t>(f.body.size());
    const auto serverId = f.serverId;
    // The first echo takes a copy so that the frame can be moved into the second. Each passes the
    // drop test separately, so one of the pair may be lost.
    if (heartMode_ == HeartMode::Twice) QueueHeart(frame, serverId, bodyLen);
    if (heartMode_ == HeartMode::Now || heartMode_ == HeartMode::Twice) {
        QueueHeart(std::move(frame), serverId, bodyLen);
        return;
    }
    // Each late echo has its own timer because several can be waiting: with a 1 s delay,
    // heartbeats at 0 and 0.4 s are echoed at 1.0 and 1.4 s. Re-arming a shared timer would cancel
    // the earlier echo.
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor());
    heartTimers_.push_back(timer);
    timer->expires_after(Seconds(Opt().heartDelaySeconds));
    auto self = shared_from_this();
    timer->async_wait([this, self, timer, frame = std::move(frame), serverId, bodyLen](const asio::error_code& ec) mutable {
        std::erase(heartTimers_, timer);
        if (!ec && !closed_) QueueHeart(std::move(frame), serverId, bodyLen);
    });
}

void Session::QueueHeart(Bytes frame, std::int32_t serverId, std::int32_t bodyLen) {
    if (DropThisEcho()) {
        // A dropped echo never enters the outbox, where sent frames get their trace, so it is
        // traced here.
        sim_.Trace(TraceEvent{std::chrono::system_clock::now(), id_, Direction::Out, kind::HEART, netId_, serverId,
                              bodyLen, kHeadLen + bodyLen, false, true});
        sim_.Update([](SimCounters& c) { ++c.heartbeatEchoesDropped; });
        sim_.UpdateConnection(id_, [](ConnectionInfo& c) { ++c.heartbeatEchoesDropped; });
        return;
    }
    // Counted before the bytes leave, so whoever sees the echo sees the count.
    sim_.Update([](SimCounters& c) { ++c.heartbeatsEchoed; });
    sim_.UpdateConnection(id_, [](ConnectionInfo& c) { ++c.heartbeatsEchoed; });
    Queue(std::move(frame), kind::HEART, netId_, serverId, bodyLen, kHeadLen + bodyLen, false);
}

// Gives the frame a departure time and appends it to the outbox. With a delay of 100 ms, a frame
// queued at 0 that draws 18 ms of jitter is due at 118; one queued at 5 that draws 2 would be due
// at 107 and is moved to 118.
void Session::Queue(Bytes bytes, std::uint8_t flag, std::int64_t netId, std::int32_t serverId, std::int32_t bodyLen,
           std::int32_t lengthField, bool malformed) {
    if (closed_) return;
    // queued_ still includes the whole of a partly sent frame, as it shrinks only when a frame is
    // finished.
    if (queued_ + bytes.size() > kMaxQueuedBytes) {
        // A client that sends without reading would otherwise grow this queue without end.
        Close(fmt::format("client is not reading: {} bytes waiting, at most {}", queued_ + bytes.size(),
                          kMaxQueuedBytes));
        return;
    }
    // Read afresh for each frame, so changed options affect the next frame queued on an open
    // connection.
    const auto imp = sim_.Impairment();
    const auto now = SteadyClock::now();
    auto due = now + Millis(imp.delayMs);
    if (imp.jitterMs > 0.0) due += Millis(Uniform01(jitterRng_) * imp.jitterMs);
    due = std::max(due, lastDue_);  // a TCP stream never lets a later frame overtake
    lastDue_ = due;
    Outgoing out{std::move(bytes), due,
                 TraceEvent{{}, id_, Direction::Out, flag, netId, serverId, bodyLen, lengthField, malformed, false},
                 false};
    if (due > now || stalled_) MarkDelayed(out);
    queued_ += out.bytes.size();
    outbox_.push_back(std::move(out));
    // writing_ stays true while a write, a timer or a stall is pending. Starting a second chain
    // then would mix the bytes of two sends.
    if (!writing_) WriteNext();
}

// An idle writer means an empty outbox, so the close happens at once. Otherwise WriteNext() closes
// when the outbox runs empty, which includes frames queued after this call.
void Session::CloseWhenFlushed(std::string reason) {
    if (!writing_) {
        Close(reason);
        return;
    }
    closeWhenFlushed_ = std::move(reason);
}

void Session::WriteNext() {
    if (closed_) return;
    if (outbox_.empty()) {
        writing_ = false;
        if (closeWhenFlushed_) Close(*closeWhenFlushed_);
        return;
    }
    writing_ = true;
    // Tested before every piece, so a stall can also hold the remainder of a frame already begun.
    if (stalled_) {
        parkedOnStall_ = true;  // EndStall() goes on from here
        return;
    }
    auto& front = outbox_.front();
    auto self = shared_from_this();
    // The due time and the trace concern only the start of a frame; once some bytes are out, the
    // rest follows without another wait for it.
    if (sent_ == 0) {
        if (front.due > SteadyClock::now()) {
            writeTimer_.expires_at(front.due);
            writeTimer_.async_wait([this, self](const asio::error_code& wec) {
                if (!wec) WriteNext();
            });
            return;
        }
        if (!front.traced) {
            front.traced = true;
            front.trace.time = std::chrono::system_clock::now();
            sim_.Trace(front.trace);
            sim_.Update([](SimCounters& c) { ++c.framesSent; });
        }
    }
    const std::size_t split = Opt().splitBytes;
    const std::size_t left = front.bytes.size() - sent_;
    // The frame stays at the front of the outbox until its last byte is written, because the
    // pending write reads directly from its buffer.
    auto onWritten = [this, self](const asio::error_code& ec, std::size_t written) {
        if (closed_) return;
        if (ec) {
            Close(fmt::format("write failed: {}", ec.message()));
            return;
        }
        sent_ += written;
        if (sent_ == outbox_.front().bytes.size()) {
            queued_ -= sent_;
            outbox_.pop_front();
            sent_ = 0;
        }
        // When splitting, the pause also separates the last piece of one frame from the first of
        // the next. An empty outbox skips it, so that WriteNext() can go idle or carry out a
        // waiting close.
        if (Opt().splitBytes == 0 || outbox_.empty()) {
            WriteNext();
            return;
        }
        writeTimer_.expires_after(Seconds(Opt().splitDelaySeconds));
        writeTimer_.async_wait([this, self](const asio::error_code& wec) {
            if (!wec) WriteNext();
        });
    };
    if (split != 0) {
        // async_write completes only when the full piece is out, which keeps the sizes exact: 25
        // bytes split by 10 leave as 10, 10 and 5.
        asio::async_write(socket_, asio::buffer(front.bytes.data() + sent_, std::min(split, left)),
                          std::move(onWritten));
    } else {
        // Whole frames go out in as many pieces as the socket takes, so a stall that begins
        // while a large frame is leaving holds the rest of it.
        socket_.async_write_some(asio::buffer(front.bytes.data() + sent_, left), std::move(onWritten));
    }
}

}  // namespace gcsim::detail
