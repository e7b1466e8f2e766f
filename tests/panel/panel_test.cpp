// The server panel: choosing an endpoint, the road of a connect request, the disabled button,
// stale results.
#include <gtest/gtest.h>

#include "Assets/script/Monitor/MonitorPanel.h"
#include "Tools/gateway-sim/gateway_sim.hpp"
#include "tests/support/gateway.hpp"
#include "tests/panel/panel_fixture.hpp"

using namespace paneltest;

// SetUp gives each case a fresh console, so the literal indices and request numbers below count
// from a known start: entry 0 selected, list folded, no request made.
TEST_F(ConsoleFixture, SelectionButtonFoldsAndChoosingDoesNotConnect) {
    frame();
    ASSERT_NE(button("SEA"), nullptr);
    press("SEA");  // unfold
    // press() already ran the frame that took the click; this one draws the list unfolded before
    // its buttons are counted.
    frame();
    EXPECT_TRUE(inst->showConnectOptions);
    EXPECT_EQ(backend.Find(eng::gui::Widget::Button, "SEA").size(), 2u) << "selection button and list entry";
    press("SEA");  // fold again, selection unchanged
    EXPECT_FALSE(inst->showConnectOptions);
    EXPECT_EQ(inst->selectedConnectIndex, 0);

    press("SEA");
    // EU is not the selected name, so its only button is the list entry, at index 2.
    press("EU");  // choose from the list
    EXPECT_FALSE(inst->showConnectOptions);
    EXPECT_EQ(inst->selectedConnectIndex, 2);
    frame();
    EXPECT_NE(button("EU"), nullptr) << "the selection button shows the chosen name";
    EXPECT_FALSE(Base::Net::GameClient::Singleton.IsConnected()) << "choosing alone does not connect";
    EXPECT_EQ(inst->connectRequestId, 0);
}

TEST_F(ConsoleFixture, ConnectRunsTheWholeRoad) {
    gc::test::RunningSim sim;
    // Has to come before the request. pointAt changes the entries whose name matches and does
    // nothing, silently, when none does.
    pointAt("SEA-IP", sim.Port());
    Debuger::Log("old line that the request clears");
    frame();
    press("SEA");
    press("SEA-IP");
    press("Connect");
    EXPECT_EQ(inst->connectRequestId, 1);
    EXPECT_EQ(inst->connectStatus, "Connecting...");
    ASSERT_TRUE(frames([&] { return inst->connectStatus == "Connected"; }));
    // shownLines() reads only Debuger::logList, so one more frame lets lines logged along with the
    // status change reach it.
    frame();
    const auto lines = shownLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Connecting server>SEA-IP") << "the console was cleared before the request logged";
    EXPECT_FALSE(hasLine("old line that the request clears"));
    EXPECT_TRUE(hasLine("tcp connect success.."));
    EXPECT_TRUE(hasLine("Connect success>SEA-IP"));
    {
        // Held for these reads only: the predicate below takes the same lock on this thread while
        // frames() runs.
        std::lock_guard lock(inst->pingStatsLock);
        EXPECT_TRUE(inst->pingCancelSrc != nullptr) << "the ping loop runs";
        EXPECT_GE(inst->pingSent, 1);
    }
    // The loop pings the option's address: a probe of 127.0.0.1 gets its answer.
    ASSERT_TRUE(frames([&] {
        std::lock_guard lock(inst->pingStatsLock);
        return inst->pingReceived >= 1;
    }));
}

TEST_F(ConsoleFixture, ConnectIsDisabledWhileConnectingAndFailureStopsThePing) {
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Silent;
    gc::test::RunningSim silent(o);
    // SEA is entry 0, the selection of a fresh console, so Connect can be pressed without choosing
    // first.
    pointAt("SEA", silent.Port());
    frame();
    press("Connect");
    frame();
    ASSERT_NE(button("Connect"), nullptr);
    EXPECT_FALSE(button("Connect")->enabled) << "disabled while the client connects";
    // Not press(): that helper also asserts that the click found its button, which is not the
    // point for a disabled one.
    backend.PressNextPass("Connect");
    frame();
    EXPECT_EQ(inst->connectRequestId, 1) << "a disabled button does not react";
    // Closing the client ends the attempt; the button comes back.
    Base::Net::GameClient::Singleton.Close();
    ASSERT_TRUE(frames([&] { return inst->connectStatus == "Connect Failed"; }));
    frame();
    EXPECT_TRUE(button("Connect")->enabled);
    EXPECT_TRUE(hasLine("Connect failed>SEA"));
    // Kept to the end of the test body, and so released before TearDown calls stopAutoPing.
    std::lock_guard lock(inst->pingStatsLock);
    EXPECT_EQ(inst->pingStatus, "Ping: connect failed");
    EXPECT_EQ(inst->pingCancelSrc, nullptr);
}

TEST_F(ConsoleFixture, AStaleResultChangesNothing) {
    gcsim::SimOptions o;
    o.scenario = gcsim::Scenario::Silent;
    gc::test::RunningSim silent(o);
    gc::test::RunningSim accepting;
    pointAt("SEA", silent.Port());
    pointAt("EU", accepting.Port());
    frame();
    // Called directly because the Connect button is disabled while request 1 is pending, so a
    // second click could not start request 2.
    inst->connectSelectedServer();  // request 1: a gateway that never answers
    inst->selectedConnectIndex = 2;
    inst->connectSelectedServer();  // request 2 closes request 1's channel, whose result is then stale
    ASSERT_TRUE(frames([&] { return inst->connectStatus == "Connected"; }));
    // The predicate is never true, so frames run for the full 300 ms. Without that wait the check
    // for a missing failure line could pass merely because request 1's result had not arrived yet.
    frames([] { return false; }, 300ms);
    EXPECT_FALSE(hasLine("Connect failed>SEA")) << "request 1's false result is dropped";
    EXPECT_TRUE(hasLine("Connect success>EU"));
    EXPECT_EQ(inst->connectRequestId, 2);
    std::lock_guard lock(inst->pingStatsLock);
    EXPECT_NE(inst->pingCancelSrc, nullptr) << "request 1 did not stop request 2's ping loop";
}

TEST_F(ConsoleFixture, AnOutOfRangeSelectionIsANoOp) {
    // One index past the end and one below zero; neither may count as a request, so the id stays 0
    // and the status keeps its initial text.
    inst->selectedConnectIndex = 7;
    inst->connectSelectedServer();
    inst->selectedConnectIndex = -1;
    inst->connectSelectedServer();
    EXPECT_EQ(inst->connectRequestId, 0);
    EXPECT_EQ(inst->connectStatus, "Not Connected");
}

// Closed, the console draws its "Open" button and the strip stays; configured to vanish, a
// closed console and its strip draw nothing, and both come back when it opens.
TEST_F(ConsoleFixture, AClosedConsoleDrawsItsOpenButtonUnlessConfiguredToVanish) {
    Monitor::MonitorPanel::Install(false);
    for (const bool drawn : {true, false}) {
        SCOPED_TRACE(drawn ? "drawn when closed" : "nothing when closed");
        // configure() edits a copy of the current record, so the second round changes this flag
        // alone.
        configure([&](Debuger::Config& c) { c.drawnWhenClosed = drawn; });
        inst->isOpen = false;
        frame();
        frame();
        EXPECT_EQ(button("Open") != nullptr, drawn);
        // With drawn false the whole pass must be empty, which covers console and strip together;
        // with drawn true something must remain.
        EXPECT_EQ(backend.LastPass().empty(), !drawn) << "the strip goes with the console";
        // Opened through the field because in the second round there is no "Open" button to press.
        inst->isOpen = true;
        frame();
        EXPECT_EQ(button("Open"), nullptr);
        EXPECT_NE(button("Connect"), nullptr);
        EXPECT_FALSE(backend.Find(eng::gui::Widget::Button, "Monitor").empty()) << "the strip is back";
    }
}
