#pragma once
// Whether a frame is drawn and shown. Every frame runs its GUI pass; the picture is drawn only
// when it differs from the one on screen, when the frame had input, and in the frame after one
// (so that what an event changed is drawn even where the pass saw it one frame late). The first
// frame is always drawn. Main thread.

namespace eng::gui {

class PresentGate {
public:
    // changed: the pass's picture differs from the last one drawn. input: events reached this frame.
    bool Decide(bool changed, bool input) noexcept {
        const bool draw = !drawnOnce_ || changed || input || inputBefore_;
        inputBefore_ = input;
        drawnOnce_ = drawnOnce_ || draw;
        if (draw) ++presented_;
        else ++skipped_;
        last_ = draw;
        return draw;
    }
    // The next frame is drawn whatever it shows (a new surface, a lost picture).
    void Invalidate() noexcept { drawnOnce_ = false; }

    bool LastDrawn() const noexcept { return last_; }
    long Presented() const noexcept { return presented_; }
    long Skipped() const noexcept { return skipped_; }

private:
    bool drawnOnce_ = false;
    bool inputBefore_ = false;
    bool last_ = false;
    long presented_ = 0;
    long skipped_ = 0;
};

}  // namespace eng::gui
