// Server selection panel of the console component.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "Assets/script/Debuger.h"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Monitor/LinkStats.h"
#include "Assets/script/Net/GameClient.h"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/log.hpp"
#include "Engine/gui/gui.hpp"

#ifndef GC_SEA_HOST
#define GC_SEA_HOST "sea-gateway.example.com"
#endif
#ifndef GC_SEA_IP
#define GC_SEA_IP "192.0.2.10"
#endif
#ifndef GC_EU_HOST
#define GC_EU_HOST "eu-gateway.example.com"
#endif

namespace Base {

namespace {

Net::GameClient& client() { return Net::GameClient::Singleton; }

eng::gui::Size minHeight(float h) {
    eng::gui::Size size;
    size.minHeight = h;
    return size;
}

// The whole text of a failure: its type, its message and, where known, where it came from.
std::string fullDescription(const std::exception_ptr& error) {
    return eng::ExceptionTypeName(error) + ": " + eng::ExceptionMessage(error);
}

// The part of a request that waits for the client; runs on the main thread from its first wait on.
eng::Task<void> awaitConnect(std::shared_ptr<Debuger> self, int32_t requestId, Debuger::ConnectOption option) {
    bool ok = false;
    std::exception_ptr error;
    try {
        ok = co_await client().Connect(option.ip, option.port, option.serverId);
    } catch (...) {
        error = std::current_exception();
    }
    if (!eng::IsAlive(self) || requestId != self->connectRequestId) co_return;
    if (error) {
        self->connectStatus = "Connect Failed";
        self->stopAutoPing("Ping: connect failed");
        Debuger::Err("Connect exception>" + option.name + "\n" + fullDescription(error));
        co_return;
    }
    if (ok) {
        self->connectStatus = "Connected";
        Debuger::Log("Connect success>" + option.name);
        self->startAutoPing(option.ip);
    } else {
        self->connectStatus = "Connect Failed";
        Debuger::Err("Connect failed>" + option.name);
        self->stopAutoPing("Ping: connect failed");
    }
}
}  // namespace

std::vector<Debuger::ConnectOption> Debuger::BuiltInConnectOptions() {
    return {
        ConnectOption("SEA", GC_SEA_HOST, 50000, 40372),
        ConnectOption("SEA-IP", GC_SEA_IP, 50000, 40372),
        ConnectOption("EU", GC_EU_HOST, 50000, 30383),
    };
}

const std::vector<Debuger::ConnectOption>& Debuger::connectOptions() { return CurrentConfig().connectOptions; }

void Debuger::drawConnectOptions() {
    const auto& options = connectOptions();
    eng::gui::BeginRow();
    const std::string selectedName =
        selectedConnectIndex >= 0 && selectedConnectIndex < static_cast<int32_t>(options.size())
            ? options[static_cast<size_t>(selectedConnectIndex)].name
            : std::string();
    if (eng::gui::Button(selectedName, *getDebugConnectButtonStyle(), minHeight(56)))
        showConnectOptions = !showConnectOptions;
    const bool e = eng::gui::IsEnabled();
    eng::gui::SetEnabled(e && !client().IsConnecting());
    if (eng::gui::Button("Connect", *getDebugButtonStyle(), [] {
            auto size = minHeight(56);
            size.width = 140;
            return size;
        }()))
        connectSelectedServer();
    eng::gui::SetEnabled(e);
    eng::gui::EndRow();

    if (showConnectOptions) {
        if (probeConnectOptions) runEndpointProbes();
        eng::gui::Style column = eng::gui::SharedTheme().label;
        column.textSize = 30;
        column.wrap = false;
        column.textColor = eng::Color{0.75f, 0.85f, 0.95f, 1};
        // The round trips line up right of the widest caption, level with the buttons' middle.
        const auto& style = *getDebugConnectButtonStyle();
        const auto captionWidth = [&](const std::string& name) {
            return eng::gui::MeasureText(name, style).x + 2 * eng::gui::kButtonPadding.x;
        };
        float widest = 0;
        for (const auto& o : options) widest = std::max(widest, captionWidth(o.name));
        const float drop = std::max(0.0f, (56 - eng::gui::MeasureText("0", column).y) / 2);
        eng::gui::BeginColumn(&eng::gui::SharedTheme().box);
        for (size_t i = 0; i < options.size(); ++i) {
            eng::gui::BeginRow();
            if (eng::gui::Button(options[i].name, style, minHeight(56))) {
                selectedConnectIndex = static_cast<int32_t>(i);
                showConnectOptions = false;
            }
            eng::gui::Gap(8 + std::max(0.0f, widest - captionWidth(options[i].name)));
            eng::gui::BeginColumn();
            eng::gui::Gap(drop);
            eng::gui::Text(i < endpointProbes.size() ? sanitizeDebugUiText(endpointProbes[i].shown) : "-", column);
            eng::gui::EndColumn();
            eng::gui::EndRow();
        }
        eng::gui::EndColumn();
    }
    if (!showConnectOptions || !probeConnectOptions) stopEndpointProbes();
}

Debuger::ConnectPanelExtent Debuger::connectPanelExtent() {
    // The same sizes as drawConnectOptions gives its controls.
    namespace gui = eng::gui;
    constexpr float kSpacing = 4;  // between two controls of a group
    const auto& options = connectOptions();
    const auto& style = *getDebugConnectButtonStyle();
    const auto caption = [&](const std::string& name) {
        const eng::Vec2 t = gui::MeasureText(name, style);
        return eng::Vec2{t.x + 2 * gui::kButtonPadding.x, std::max(56.0f, t.y + 2 * gui::kButtonPadding.y)};
    };
    ConnectPanelExtent out;
    const std::string selectedName =
        selectedConnectIndex >= 0 && selectedConnectIndex < static_cast<int32_t>(options.size())
            ? options[static_cast<size_t>(selectedConnectIndex)].name
            : std::string();
    const float connectHeight =
        std::max(56.0f, gui::MeasureText("Connect", *getDebugButtonStyle()).y + 2 * gui::kButtonPadding.y);
    out.rowRight = caption(selectedName).x + kSpacing + 140;
    out.rowHeight = std::max(caption(selectedName).y, connectHeight);
    if (!showConnectOptions) return out;
    gui::Style column = gui::SharedTheme().label;
    column.textSize = 30;
    float widest = 0, shown = 0;
    for (const auto& o : options) widest = std::max(widest, caption(o.name).x);
    for (size_t i = 0; i < options.size(); ++i) {
        const std::string text = i < endpointProbes.size() ? sanitizeDebugUiText(endpointProbes[i].shown) : "-";
        shown = std::max(shown, gui::MeasureText(text, column).x);
        out.listHeight += kSpacing + caption(options[i].name).y;
    }
    out.listRight = widest + kSpacing + 8 + shown;
    return out;
}

namespace {
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

std::string Debuger::endpointProbeText(const PingResult& r) {
    if (!r.success) return "timeout";
    // To the microsecond where the probe knew it, with the precision the ping figures use.
    if (r.roundtripUs >= 0) return Monitor::RoundTripDigits(static_cast<double>(r.roundtripUs) / 1000.0) + " ms";
    return r.roundtripTime >= 0 ? fmt::format("{:.1f} ms", static_cast<double>(r.roundtripTime)) : std::string("-");
}

void Debuger::runEndpointProbes() {
    const auto& options = connectOptions();
    if (!endpointProbeSrc) {
        // The list has just opened: every endpoint starts again from "-".
        endpointProbeSrc = std::make_shared<eng::CancellationTokenSource>();
        endpointProbes.assign(options.size(), EndpointProbe{});
    }
    if (endpointProbes.size() != options.size()) endpointProbes.resize(options.size());
    const int64_t now = steadyMs();
    for (size_t i = 0; i < options.size(); ++i) {
        EndpointProbe& p = endpointProbes[i];
        if (p.running || (p.startedMs != 0 && now - p.startedMs < kEndpointProbePeriodMs)) continue;
        if (p.host != options[i].ip) {
            p = EndpointProbe{};  // another host: "-" until it answers
            p.host = options[i].ip;
        }
        p.running = true;
        p.startedMs = now;
        (void)endpointProbeOnce(i, p.host, endpointProbeSrc);
    }
    // The next round of a probe that has answered is due a period after it started (a loop that
    // runs frames on demand sleeps until then).
    int64_t nextMs = INT64_MAX;
    for (const EndpointProbe& p : endpointProbes)
        if (!p.running) nextMs = std::min(nextMs, p.startedMs + kEndpointProbePeriodMs);
    if (nextMs != INT64_MAX)
        eng::frame::RequestAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, nextMs - now)));
}

void Debuger::stopEndpointProbes() {
    auto src = std::move(endpointProbeSrc);
    endpointProbeSrc.reset();
    if (!src) return;
    src->Cancel();
    src->Dispose();
    endpointProbes.clear();
}

eng::Task<void> Debuger::endpointProbeOnce(size_t index, std::string host, std::shared_ptr<eng::CancellationTokenSource> src) {
    // The console may go while a probe runs; keep it alive until the probe ends.
    auto self = std::static_pointer_cast<Debuger>(Instance());
    if (self.get() != this) self.reset();
    PingResult r;
    try {
        EndpointProbeFn probe = endpointProbe;
        if (!probe) probe = [this](std::string h, int32_t t, eng::CancellationToken k) { return sendTraditionalPing(std::move(h), t, std::move(k)); };
        eng::Task<PingResult> task = probe(host, kEndpointProbeTimeoutMs, src->Token());
        r = co_await task;
    } catch (...) {
        r = PingResult{};  // a failed probe: a time-out to the list
    }
    // A probe of a list that has closed (or opened again since) is dropped.
    if (endpointProbeSrc != src || index >= endpointProbes.size()) co_return;
    EndpointProbe& p = endpointProbes[index];
    p.running = false;
    if (p.host == host) p.shown = endpointProbeText(r);
}

void Debuger::drawConnectStatus() {
    eng::gui::Style style = eng::gui::SharedTheme().label;
    style.textSize = 24;
    style.align = eng::gui::Align::MiddleRight;
    style.textColor = connectStatus == "Connected"        ? eng::Color{0.3f, 1, 0.3f, 1}
                      : connectStatus == "Connect Failed" ? colorErr
                      : connectStatus == "Connecting..."  ? colorWrn
                                                          : colorLog;
    // Both inside the window however narrow it is.
    const float W = windRect.width;
    const eng::Rect status{std::max(offset, W - 420), 2, std::min(400.0f, std::max(0.0f, W - 20 - offset)), 26};
    eng::gui::TextAt(status, connectStatus, style);
    // The frame rate, left of the status, once the counter has a figure; in a narrow window
    // between "Clear" and the status's text, clear of both.
    if (const std::string fps = "FPS " + FrameRateText(); fps.size() > 4) {
        style.textColor = colorLog;
        const float clearRight =
            offset + 5 + std::max(60.0f, eng::gui::MeasureText("Clear", *getDebugButtonStyle()).x + 2 * eng::gui::kButtonPadding.x);
        const float statusLeft = status.x + status.width - eng::gui::MeasureText(connectStatus, style).x;
        const float left = std::max({offset, W - 620, clearRight + 8});
        const float right = std::max(W - 430, std::min(statusLeft - 8, left + eng::gui::MeasureText(fps, style).x));
        eng::gui::TextAt(eng::Rect{left, 2, std::max(0.0f, right - left), 26}, fps, style);
    }
}

void Debuger::connectSelectedServer() {
    const auto& options = connectOptions();
    const int32_t i = selectedConnectIndex;
    if (i < 0 || i >= static_cast<int32_t>(options.size())) return;
    const ConnectOption option = options[static_cast<size_t>(i)];
    const int32_t requestId = ++connectRequestId;
    connectEndpoint = option.name;
    Monitor::LinkMonitor::Get().RecordConnectRequest();
    client().Close();
    connectStatus = "Connecting...";
    stopAutoPing("Ping: connecting");
    clearCurrentLogs();
    Log("Connecting server>" + option.name);
    auto self = Instance();
    if (self.get() != this) {
        // A console that is not the recorded instance (tests) keeps itself alive through a
        // non-owning handle: the request must not outlive it.
        self = std::shared_ptr<Debuger>(std::shared_ptr<Debuger>{}, this);
    }
    (void)awaitConnect(self, requestId, option);
}

}  // namespace Base
