// --fail-if gates: met and violated gates over a hand-made snapshot, their lines and their JSON,
// gates over statistics without samples, the expressions refused with a message naming them, and
// the table of keys against --help and the docs.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "App/fail_if.hpp"
#include "tests/app/doc_tables.hpp"

namespace {

// Checks three things: how a --fail-if expression is parsed, how the gate is evaluated against a
// snapshot, and whether the help text and the docs agree with the parser. An expression goes
// through ParseFailIf, its gate through EvaluateFailIf, and the result is read directly, as a line
// or as JSON. The tests of values work on snapshots filled by hand, so no link or gateway takes
// part. The tests of help and docs take FailIfKeys as the reference and compare key sets in both
// directions, so a key added in one place alone fails.
Monitor::MonitorSnapshot snapshot() {
    Monitor::MonitorSnapshot s;
    s.state = Monitor::LinkState::Reconnecting;
    s.heartbeat.count = 40;
    // Latencies are in milliseconds, so one field serves gates in different units: 63.2 here is
    // shown as 63.2 ms or 0.0632 s, and the mean of 0.4567 below as 456.7 us or, rounded, 0.000457
    // s.
    s.heartbeat.p95 = 63.2;
    s.heartbeat.mean = 0.4567;
    s.heartbeat.min = 0.04;
    s.heartbeatsTimedOut = 2;
    s.heartbeatsStale = 1;
    s.heartbeatsDuplicate = 5;
    s.ping.count = 193;
    s.ping.p99 = 12;
    // 200 completed less 193 received gives the 7 that ping.lost==7 expects; no field holds 7
    // itself. The percentage below is a field of its own, so keep it in step by hand: 7 / 200 =
    // 3.5%.
    s.pingsCompleted = 200;
    s.pingsReceived = 193;
    s.pingLossPercent = 3.5;
    s.outageCount = 1;
    s.reconnectCount = 3;
    // Unlike the latencies this is in seconds. The longest outage stays at its default, which the
    // downtime.longest case shows as 0 ms.
    s.totalDowntimeSeconds = 4.25;
    return s;
}

}  // namespace

TEST(FailIf, GatesAreMetOrViolatedWithTheValueInTheGatesUnit) {
    // An expression states what makes a run fail, so passed is false when the comparison holds:
    // 63.2 ms is over 50 ms, and heartbeat.p95>50ms gives false. The shown text takes the unit
    // written in the gate, not the unit of the snapshot.
    const struct {
        const char* expression;
        bool passed;
        const char* shown;
    } cases[] = {
        {"heartbeat.p95>50ms", false, "63.2 ms"},
        {"heartbeat.p95 > 0.07 s", true, "0.0632 s"},
        {"heartbeat.p95>.05s", false, "0.0632 s"},
        {"heartbeat.min<1s", false, "0.00004 s"},  // seconds to the microsecond
        {"heartbeat.min>=40us", false, "40 us"},
        {"heartbeat.mean>1s", true, "0.000457 s"},
        {"heartbeat.p95<=63.2ms", false, "63.2 ms"},  // the gate holds at its bound
        {"heartbeat.p95<63.2ms", true, "63.2 ms"},
        {"heartbeat.mean>=400us", false, "456.7 us"},
        {"heartbeat.timedOut>0", false, "2"},
        {"heartbeat.count<10", true, "40"},
        {"heartbeat.stale>0", false, "1"},
        {"heartbeat.duplicate>4", false, "5"},
        {"heartbeat.duplicate==0", true, "5"},
        {"ping.loss>1%", false, "3.5%"},
        {"ping.loss>5%", true, "3.5%"},
        {"ping.loss>=100%", true, "3.5%"},
        {"ping.lost==7", false, "7"},
        {"ping.p99>=20ms", true, "12 ms"},
        {"outages>0", false, "1"},
        {"reconnects>2", false, "3"},
        {"downtime>5s", true, "4.25 s"},
        {"downtime.longest>0ms", true, "0 ms"},
        {"state!=connected", false, "reconnecting"},
        {"state==connected", true, "reconnecting"},
        {"state==reconnecting", false, "reconnecting"},
        {"state!=gave_up", false, "reconnecting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto gate = app::ParseFailIf(c.expression);
        const auto r = app::EvaluateFailIf(gate, snapshot());
        EXPECT_EQ(r.passed, c.passed);
        EXPECT_EQ(r.shown, c.shown);
    }
    // The line prints the gate without the spaces it was typed with, so both spellings give the
    // same output.
    const auto r = app::EvaluateFailIf(app::ParseFailIf("heartbeat.p95 > 50ms"), snapshot());
    EXPECT_EQ(app::FailIfLine(r), "fail-if heartbeat.p95>50ms: 63.2 ms");
}

TEST(FailIf, ChecksJsonHasEachGateAndItsResult) {
    std::vector<app::FailIfResult> results;
    // One gate for each shape of JSON entry: a duration, a count without unit, a percentage, a
    // state as a string, a very small number and a statistic without samples. The snapshot sets
    // nothing for the last minute, hence the null in the final entry.
    for (const char* e : {"heartbeat.p95>50ms", "outages>2", "ping.loss>1%", "state!=connected", "heartbeat.min<1s",
                          "ping.lossLastMinute>1%"})
        results.push_back(app::EvaluateFailIf(app::ParseFailIf(e), snapshot()));
    const auto j = app::FailIfJson(results);
    // The dump is compared as text, so the order of the members and the spelling of numbers are
    // fixed too. A value is in the gate's unit: the minimum of 0.04 ms against a bound in seconds
    // becomes 4e-05.
    EXPECT_EQ(j.dump(), R"([{"gate":"heartbeat.p95>50ms","value":63.2,"unit":"ms","passed":false},)"
                        R"({"gate":"outages>2","value":1,"passed":true},)"
                        R"({"gate":"ping.loss>1%","value":3.5,"unit":"%","passed":false},)"
                        R"({"gate":"state!=connected","value":"reconnecting","passed":false},)"
                        R"({"gate":"heartbeat.min<1s","value":4e-05,"unit":"s","passed":false},)"
                        R"({"gate":"ping.lossLastMinute>1%","value":null,"unit":"%","reason":"no samples","passed":false}])");
}

// A gateway that never echoed and was never pinged: every statistic over samples has none, and
// its gate fails whatever the comparison; counts and the state still have their values.
TEST(FailIf, AStatisticWithoutSamplesFailsItsGateWhateverTheOperator) {
    // Opposite comparisons such as >50ms and <50ms both fail without samples, which shows that the
    // missing value is not treated as 0. Counts are different: ping.lost>0 passes with a real 0,
    // and heartbeat.count<1 fails because 0 is below 1.
    const struct {
        const char* expression;
        int heartbeatsAnswered;
        bool passed;
        const char* shown;
    } cases[] = {
        {"heartbeat.p95>50ms", 0, false, "no samples (no heartbeat answered)"},
        {"heartbeat.p95<50ms", 0, false, "no samples (no heartbeat answered)"},
        {"heartbeat.mean!=0ms", 0, false, "no samples (no heartbeat answered)"},
        {"heartbeat.last==0us", 0, false, "no samples (no heartbeat answered)"},
        {"heartbeat.p95>50ms", 1, true, "12.5 ms"},
        {"heartbeat.jitter>=0ms", 1, false, "no samples (fewer than 2 heartbeats answered)"},
        {"heartbeat.mdev>1ms", 1, true, "0 ms"},
        {"ping.p50<1s", 0, false, "no samples (no ping answered)"},
        {"ping.loss>1%", 0, false, "no samples (no ping completed)"},
        {"ping.lossLastMinute<=100%", 0, false, "no samples (no ping completed in the last minute)"},
        {"heartbeat.count<1", 0, false, "0"},
        {"heartbeat.timedOut>0", 0, false, "3"},
        {"ping.lost>0", 0, true, "0"},
        {"outages>0", 0, true, "0"},
        {"downtime.longest>0s", 0, true, "0 s"},
        {"state!=connected", 0, true, "connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        Monitor::MonitorSnapshot s;
        s.state = Monitor::LinkState::Connected;
        s.heartbeatsTimedOut = 3;
        // One answer is enough for p95 and for mdev, which is then 0 ms, but not for jitter, which
        // needs two. Only the fields set here hold 12.5, so a new case on another percentile would
        // need its field set as well.
        if (c.heartbeatsAnswered == 1) {
            s.heartbeat.count = 1;
            s.heartbeat.last = s.heartbeat.min = s.heartbeat.max = s.heartbeat.mean = s.heartbeat.p95 = 12.5;
        }
        const auto r = app::EvaluateFailIf(app::ParseFailIf(c.expression), s);
        EXPECT_EQ(r.passed, c.passed);
        EXPECT_EQ(r.shown, c.shown);
        // rfind with position 0 tests for a prefix, so noSamples must be true exactly in the cases
        // whose expected text begins with "no samples".
        EXPECT_EQ(r.noSamples, std::string(c.shown).rfind("no samples", 0) == 0);
    }
    Monitor::MonitorSnapshot never;
    const auto r = app::EvaluateFailIf(app::ParseFailIf("heartbeat.p95 > 50ms"), never);
    EXPECT_EQ(app::FailIfLine(r), "fail-if heartbeat.p95>50ms: no samples (no heartbeat answered)");
}

TEST(FailIf, MalformedExpressionsAreRefusedNamingThem) {
    // The second column is only a part of the message, enough to tell which rule refused the
    // expression. An expression that breaks two rules therefore also fixes which of them is
    // reported.
    const struct {
        const char* expression;
        const char* names;
    } cases[] = {
        {"heartbeat.p95", "expected KEY OP VALUE"},
        {">50ms", "expected KEY OP VALUE"},
        {"heartbeat.p95>", "no value"},
        {"heartbeat.p95=50ms", "unknown operator '='"},
        {"heartbeat.p95>>50ms", "does not start with a number"},
        {"heartbeat.p96>50ms", "unknown key 'heartbeat.p96'"},
        {"latency>50ms", "unknown key 'latency'"},
        {"heartbeat.p95>50", "is a duration: give a unit"},
        {"heartbeat.p95>50kg", "'kg' is not a unit of heartbeat.p95"},
        {"heartbeat.p95>50%", "'%' is not a unit"},
        {"ping.loss>1", "is a percentage"},
        {"ping.loss>1ms", "is a percentage"},
        {"outages>0s", "is a count: no unit"},
        {"outages>-1", "does not start with a number"},
        {"outages>abc", "does not start with a number"},
        {"state>connected", "state takes == or != only"},
        {"state!=online", "unknown state 'online'"},
        {"outages>0x10", "'0x10' is hexadecimal"},
        {"heartbeat.p95>0x32ms", "'0x32ms' is hexadecimal"},
        {"ping.loss>150%", "'150%': a percentage is 0 to 100%"},
        {"ping.loss>100.001%", "'100.001%': a percentage is 0 to 100%"},
        {"outages>1.5", "outages is a count: give a whole number, not '1.5'"},
        {"reconnects>2.0", "reconnects is a count: give a whole number, not '2.0'"},
        {"outages>99999999999999999999", "'99999999999999999999' is too large a count"},
        {"heartbeat.p95>inf", "'inf' does not start with a number"},
        {"heartbeat.p95>nanms", "'nanms' does not start with a number"},
        {"heartbeat.p95>+5ms", "'+5ms' does not start with a number"},
        {"heartbeat.p95>1e3ms", "'1e3ms' has an exponent"},
        {"heartbeat.p95>1E-3s", "'1E-3s' has an exponent"},
        {"heartbeat.p95>1.2.3ms", "'1.2.3ms' is not a decimal number: one point at most"},
        {"heartbeat.p95>1,5ms", "'1,5ms' is not a decimal number: use a point"},
        {"heartbeat.p95>5.ms", "'5.ms' is not a decimal number: give digits after the point"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        try {
            app::ParseFailIf(c.expression);
            // Reached only when the parser returns normally. An exception of another type than
            // std::invalid_argument is not caught here and ends the test with the remaining cases
            // unchecked.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            // The message must begin with the expression exactly as given, in quotes, so that a
            // user who passes several gates can tell which one was refused.
            EXPECT_EQ(what.rfind(std::string("--fail-if '") + c.expression + "': ", 0), 0u) << what;
            EXPECT_NE(what.find(c.names), std::string::npos) << what;
        }
    }
}

namespace {

// A set drops duplicates and the table's order, which suits comparing names; keysOfCell needs the
// order and reads the table itself.
std::set<std::string> codeKeys() {
    std::set<std::string> out;
    for (const auto& k : app::FailIfKeys()) out.insert(k.key);
    return out;
}

// The keys a cell of docs/fleet.md's table names: `heartbeat.last`, `.min` (the prefix of the key
// before it), and `ping.last`, ... `ping.p99` (every key between the two in the code's order).
std::vector<std::string> keysOfCell(const std::string& cell, std::string& problem) {
    const auto table = app::FailIfKeys();
    // Returns -1 for an unknown key, hence the signed type: the caller compares positions and
    // tests for a negative one.
    const auto indexOf = [&](const std::string& key) {
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].key == key) return static_cast<long>(i);
        return -1L;
    };
    std::vector<std::string> keys;
    std::string prefix;
    bool range = false;
    std::size_t at = 0;
    while (at < cell.size()) {
        // Dots count as a range only outside backticks, because a code span is consumed whole
        // further down. The flag then applies to the next span.
        if (cell.compare(at, 3, "...") == 0) {
            range = true;
            at += 3;
            continue;
        }
        if (cell[at] != '`') {
            ++at;
            continue;
        }
        const auto close = cell.find('`', at + 1);
        if (close == std::string::npos) break;
        const std::string span = cell.substr(at + 1, close - at - 1);
        at = close + 1;
        const std::string key = span[0] == '.' ? prefix + span : span;
        // Only a full key changes the prefix, so `.min` and `.max` after `heartbeat.last` both get
        // "heartbeat". A key without a point, such as `outages`, leaves the prefix empty.
        if (span[0] != '.') prefix = key.substr(0, key.rfind('.') == std::string::npos ? 0 : key.rfind('.'));
        if (range) {
            range = false;
            // The range starts at the last key collected, so it needs one before the dots, and
            // both ends must be in the table in that order. Otherwise the end key is dropped and
            // the problem noted, which fails the docs test.
            const long from = keys.empty() ? -1 : indexOf(keys.back()), to = indexOf(key);
            if (from < 0 || to < 0 || to < from) {
                problem += " '" + cell + "': cannot tell the keys between " + (keys.empty() ? "?" : keys.back()) +
                           " and " + key;
                continue;
            }
            // Adds only the keys strictly between the ends: the first is already in the list and
            // the last is pushed below, as for a single key.
            for (long i = from + 1; i < to; ++i) keys.push_back(table[static_cast<std::size_t>(i)].key);
        }
        keys.push_back(key);
    }
    return keys;
}

}  // namespace

// Made from the table: every key once, under its kind.
TEST(FailIf, HelpNamesEveryKeyAndEveryKeyParses) {
    const std::string help = app::FailIfKeysHelp();
    std::set<std::string> named;
    // The first pattern takes grouped keys, where a.{b,c} stands for a.b and a.c. The second takes
    // keys written out; it only looks ahead at the comma or space after a key, so that the same
    // separator can begin the next match.
    const std::regex braces(R"(([A-Za-z.]+)\.\{([A-Za-z0-9,]+)\})"), bare(R"((?:^|, )([A-Za-z][A-Za-z0-9.]*)(?=[, ]))");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), braces); it != std::sregex_iterator(); ++it) {
        std::stringstream parts((*it)[2].str());
        for (std::string p; std::getline(parts, p, ',');) named.insert((*it)[1].str() + "." + p);
    }
    const std::string keysPart = help.substr(0, help.find(". Numbers"));
    // Groups and parenthesised remarks are removed so that their words are not taken for keys. A
    // group leaves its prefix with a trailing point, which the loop below skips. The text must be
    // a named variable, since the regex iterators point into it.
    const std::string noBraces = std::regex_replace(keysPart, std::regex(R"(\{[^}]*\}|\([^)]*\))"), "");
    for (auto it = std::sregex_iterator(noBraces.begin(), noBraces.end(), bare); it != std::sregex_iterator(); ++it)
        if ((*it)[1].str().back() != '.') named.insert((*it)[1]);
    EXPECT_EQ(named, codeKeys()) << help;

    for (const auto& k : app::FailIfKeys()) {
        const char* value = k.kind == app::FailIfKind::Duration  ? "1ms"
                            : k.kind == app::FailIfKind::Percent ? "1%"
                            : k.kind == app::FailIfKind::Count   ? "1"
                                                                 : "connected";
        // A state can be compared only with == or !=, so > would be refused for it. The check is
        // that each key is both parsed and evaluated without throwing; the result does not matter.
        const std::string op = k.kind == app::FailIfKind::State ? "!=" : ">";
        EXPECT_NO_THROW(app::EvaluateFailIf(app::ParseFailIf(k.key + op + value), snapshot())) << k.key;
    }
}

TEST(FailIf, FleetDocsTableOfKeysNamesEveryKeyAndNoOther) {
    const auto rows = doctables::MarkdownTable(doctables::ReadSourceFile("docs/fleet.md"), "| Key | Kind |");
    ASSERT_FALSE(rows.empty()) << "docs/fleet.md has no table beginning \"| Key | Kind |\"";
    const std::map<std::string, app::FailIfKind> kinds{{"duration", app::FailIfKind::Duration},
                                                       {"percentage", app::FailIfKind::Percent},
                                                       {"count", app::FailIfKind::Count},
                                                       {"link state", app::FailIfKind::State}};
    std::string problem;
    std::map<std::string, app::FailIfKind> documented;
    for (const auto& row : rows) {
        // Guards the access to row[1] below; a shorter row ends the test.
        ASSERT_GE(row.size(), 2u);
        const auto kind = kinds.find(row[1]);
        if (kind == kinds.end()) {
            // The row's keys are skipped, so they are also reported as lacking from the table
            // unless another row names them.
            problem += " unknown kind '" + row[1] + "';";
            continue;
        }
        for (const auto& key : keysOfCell(row[0], problem)) documented[key] = kind->second;
    }
    EXPECT_TRUE(problem.empty()) << "docs/fleet.md:" << problem;
    std::set<std::string> names;
    for (const auto& [key, kind] : documented) names.insert(key);
    const std::string lacking = doctables::Lacking(codeKeys(), names), unknown = doctables::Lacking(names, codeKeys());
    EXPECT_TRUE(lacking.empty()) << "docs/fleet.md's table of --fail-if keys lacks: " << lacking;
    EXPECT_TRUE(unknown.empty()) << "docs/fleet.md's table of --fail-if keys has unknown keys: " << unknown;
    for (const auto& k : app::FailIfKeys()) {
        const auto it = documented.find(k.key);
        // A key absent from the docs was already reported above, so only the kinds of documented
        // keys are compared here.
        if (it != documented.end()) {
            EXPECT_EQ(static_cast<int>(it->second), static_cast<int>(k.kind))
                << k.key << ": another kind in docs/fleet.md (0 duration, 1 percentage, 2 count, 3 link state)";
        }
    }
}

// The gates the README's table of options and the command lines of the README and docs/fleet.md
// write as examples are ones the console takes.
TEST(FailIf, ExamplesInTheDocsParse) {
    // Counts the examples found, so that a changed layout of the README cannot make the test pass
    // without parsing anything.
    int seen = 0;
    for (const auto& row : doctables::MarkdownTable(doctables::ReadSourceFile("README.md"), "| Option |")) {
        if (row.empty() || row[0].find("--fail-if") == std::string::npos) continue;
        for (const auto& span : doctables::CodeSpans(row.size() > 1 ? row[1] : "")) {
            // Only a span with a comparison character and no space is taken for a gate; a lone
            // key, or a whole command in backticks, is passed over.
            if (span.find_first_of("<>=!") == std::string::npos || span.find(' ') != std::string::npos) continue;
            ++seen;
            EXPECT_NO_THROW(app::ParseFailIf(span)) << "README.md, --fail-if: `" << span << "`";
        }
    }
    EXPECT_GT(seen, 0) << "README.md: no example in the --fail-if row of the table of options";
    // Command lines are the indented blocks.
    seen = 0;
    const std::regex gate(R"(--fail-if '([^']+)')");
    for (const char* file : {"README.md", "docs/fleet.md"}) {
        std::istringstream text(doctables::ReadSourceFile(file));
        for (std::string line; std::getline(text, line);) {
            if (line.rfind("    ", 0) != 0) continue;
            // A line may hold several gates, each counted. The capture is the text between the
            // single quotes, which is what the shell would pass on.
            for (auto it = std::sregex_iterator(line.begin(), line.end(), gate); it != std::sregex_iterator(); ++it, ++seen)
                EXPECT_NO_THROW(app::ParseFailIf((*it)[1])) << file << ": " << (*it)[1];
        }
    }
    // The count covers both files together, so one example in either is enough.
    EXPECT_GT(seen, 0) << "no --fail-if '...' command line in README.md or docs/fleet.md";
}
