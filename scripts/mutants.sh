#!/usr/bin/env bash
# Mutation check of the link's and the ping's constants: each row of the table below changes one
# constant or condition in a scratch copy of the source tree, rebuilds the test executables that
# cover it, and runs the tests that must notice (a ctest regex). A mutant whose tests still pass
# "survives": the tests would not have seen that change. The working tree is never touched.
#
# Usage: scripts/mutants.sh [--list] [--only REGEX] [-j N]
#   --list        print the table (name, file, tests) and exit
#   --only REGEX  run only the mutants whose name matches REGEX (grep -E)
#   -j N          ctest parallelism (default 4)
# Environment: MUTANTS_DIR, the scratch folder (default /tmp/gateway-console-mutants), kept
# between runs so that its debug build is reused: each mutant is an incremental build.
#
# Prints one line per mutant (killed/survived, time) and the survivors at the end; exits 1 when
# any survives, 2 on an error of the table (a pattern not found exactly once in its file, a mutant
# that does not build, a regex that matches no test). Time here (15 cores shared with other
# builds, -j 6): the first run builds the scratch copy from nothing (about 6 minutes); after that
# each mutant takes 5 to 40 s (an incremental build, then its tests; the silent-gateway ones take
# 21 s and more), about 12 minutes for the whole table.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
scratch="${MUTANTS_DIR:-/tmp/gateway-console-mutants}"
src="$scratch/src"
jobs=4
only=""
list=0
while [ $# -gt 0 ]; do
  case "$1" in
    --list) list=1 ;;
    --only) only="$2"; shift ;;
    -j) jobs="$2"; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

# name | file | pattern (literal, exactly once in the file) | replacement | build targets | ctest regex
table=$(cat <<'EOF'
heart-interval-x2|Assets/script/Net/Kcp/AKcpSocket.cpp|kHeartPause{3000}|kHeartPause{6000}|test_net_tcp|^TcpSocket\.HeartbeatGoesOutAboutEveryFiveSeconds
heart-interval-half|Assets/script/Net/Kcp/AKcpSocket.cpp|kHeartPause{3000}|kHeartPause{1500}|test_net_tcp|^TcpSocket\.HeartbeatGoesOutAboutEveryFiveSeconds
heart-wait-x2|Assets/script/Net/Kcp/AKcpSocket.cpp|kHeartWait{2000}|kHeartWait{4000}|test_net_socket_base test_net_tcp|^(SocketBase\.UnansweredHeartbeat|TcpSocket\.HeartbeatGoesOutAboutEveryFiveSeconds)
heart-wait-half|Assets/script/Net/Kcp/AKcpSocket.cpp|kHeartWait{2000}|kHeartWait{1000}|test_net_socket_base test_net_tcp|^(SocketBase\.UnansweredHeartbeat|TcpSocket\.HeartbeatGoesOutAboutEveryFiveSeconds)
slow-echo-x2|Assets/script/Net/Kcp/AKcpSocket.cpp|kSlowHeartMs = 400.0|kSlowHeartMs = 800.0|test_net_socket_base|^SocketBase\.Latency
slow-echo-half|Assets/script/Net/Kcp/AKcpSocket.cpp|kSlowHeartMs = 400.0|kSlowHeartMs = 200.0|test_net_socket_base|^SocketBase\.Latency
slow-echo-at-limit|Assets/script/Net/Kcp/AKcpSocket.cpp|if (latency > kSlowHeartMs) Base|if (latency >= kSlowHeartMs) Base|test_net_socket_base|^SocketBase\.Latency
io-send-wait-x2|Assets/script/Net/Kcp/KcpTcpClientSocket.cpp|kIoSendWait{200}|kIoSendWait{400}|test_net_tcp|^TcpSocket\.HeartbeatGoesOutOnceWhenTheIoThreadIsBusy
io-send-wait-half|Assets/script/Net/Kcp/KcpTcpClientSocket.cpp|kIoSendWait{200}|kIoSendWait{100}|test_net_tcp|^TcpSocket\.HeartbeatGoesOutOnceWhenTheIoThreadIsBusy
io-send-wait-10s|Assets/script/Net/Kcp/KcpTcpClientSocket.cpp|kIoSendWait{200}|kIoSendWait{10000}|test_net_tcp|^TcpSocket\.HeartbeatGoesOutOnceWhenTheIoThreadIsBusy
timeout-units-x2|Assets/script/Net/Kcp/KcpTcpClientSocket.cpp|static_cast<double>(seconds) * 1000.0|static_cast<double>(seconds) * 2000.0|test_net_tcp|^TcpSocket\.(HandshakeOutcomes|TcpConnectBounded)
timeout-units-half|Assets/script/Net/Kcp/KcpTcpClientSocket.cpp|static_cast<double>(seconds) * 1000.0|static_cast<double>(seconds) * 500.0|test_net_tcp|^TcpSocket\.(HandshakeOutcomes|TcpConnectBounded)
tcp-connect-timeout-x2|Assets/script/Net/Kcp/KcpTcpClientSocket.cpp|eng::Delay(timeoutMs, cancelToken)|eng::Delay(timeoutMs * 2, cancelToken)|test_net_tcp|^TcpSocket\.TcpConnectBounded
reply-wait-x2|Assets/script/Net/Kcp/KcpTcpClientSocket.cpp|cmpSrc(timeoutMs)|cmpSrc(timeoutMs * 2)|test_net_tcp|^TcpSocket\.HandshakeOutcomes
reply-wait-half|Assets/script/Net/Kcp/KcpTcpClientSocket.cpp|cmpSrc(timeoutMs)|cmpSrc(timeoutMs / 2)|test_net_tcp|^TcpSocket\.HandshakeOutcomes
send-timeout-x2|Assets/script/Net/Kcp/KcpTcpClientSocket.h|kSendTimeout{5000}|kSendTimeout{10000}|test_net_tcp|^TcpSocket\.StalledSend
send-timeout-half|Assets/script/Net/Kcp/KcpTcpClientSocket.h|kSendTimeout{5000}|kSendTimeout{2500}|test_net_tcp|^TcpSocket\.StalledSend
send-deadline-x2|Assets/script/Net/Kcp/KcpTcpClientSocket.cpp|deadline = std::chrono::steady_clock::now() + timeout;|deadline = std::chrono::steady_clock::now() + 2 * timeout;|test_net_tcp|^TcpSocket\.StalledSend
drain-grace-x2|Assets/script/Net/Kcp/KcpTcpClientSocket.cpp|kDrainGrace{5000}|kDrainGrace{10000}|test_net_tcp|^TcpSocket\.EndOfStreamThatNobodyDrainsClosesAfterTheGrace$
drain-grace-half|Assets/script/Net/Kcp/KcpTcpClientSocket.cpp|kDrainGrace{5000}|kDrainGrace{2500}|test_net_tcp|^TcpSocket\.EndOfStreamThatNobodyDrainsClosesAfterTheGrace$
frame-limit-at-limit|Assets/script/Net/Kcp/FrameCodec.cpp|if (length > MAX_RECV_SIZE) {|if (length >= MAX_RECV_SIZE) {|test_wire|^FrameReader\.
first-attempt-x2|Assets/script/Net/Kcp/KcpChannel.cpp|InnerConnect(0, false, 5.0f)|InnerConnect(0, false, 10.0f)|test_net_channel test_reliability_faults|^(Channel\.SilentGateway|Gateway/FaultTable\.ClientFollowsThePolicy/Silent[ ])
first-attempt-half|Assets/script/Net/Kcp/KcpChannel.cpp|InnerConnect(0, false, 5.0f)|InnerConnect(0, false, 2.5f)|test_net_channel test_reliability_faults|^(Channel\.SilentGateway|Gateway/FaultTable\.ClientFollowsThePolicy/Silent[ ])
retry-attempt-x2|Assets/script/Net/Kcp/KcpChannel.cpp|InnerConnect(reconnectDelay, true, 3.0f)|InnerConnect(reconnectDelay, true, 6.0f)|test_net_channel test_reliability_faults|^(Channel\.SilentGateway|Gateway/FaultTable\.ClientFollowsThePolicy/Silent[ ])
retry-attempt-half|Assets/script/Net/Kcp/KcpChannel.cpp|InnerConnect(reconnectDelay, true, 3.0f)|InnerConnect(reconnectDelay, true, 1.5f)|test_net_channel test_reliability_faults|^(Channel\.SilentGateway|Gateway/FaultTable\.ClientFollowsThePolicy/Silent[ ])
retry-attempt-5s|Assets/script/Net/Kcp/KcpChannel.cpp|InnerConnect(reconnectDelay, true, 3.0f)|InnerConnect(reconnectDelay, true, 5.0f)|test_net_channel test_reliability_faults|^(Channel\.SilentGateway|Gateway/FaultTable\.ClientFollowsThePolicy/Silent[ ])
retries-plus-one|Assets/script/Net/Kcp/KcpChannel.h|maxInnerRetryCount = 4;|maxInnerRetryCount = 5;|test_net_channel test_reliability_faults|^(Channel\.SilentGateway|Gateway/FaultTable\.ClientFollowsThePolicy/RefuseNoGateConnect)
retries-minus-one|Assets/script/Net/Kcp/KcpChannel.h|maxInnerRetryCount = 4;|maxInnerRetryCount = 3;|test_net_channel test_reliability_faults|^(Channel\.SilentGateway|Gateway/FaultTable\.ClientFollowsThePolicy/RefuseNoGateConnect)
retries-left-at-limit|Assets/script/Net/Kcp/KcpChannel.cpp|if (innerRetryCount < 1) {|if (innerRetryCount <= 1) {|test_net_channel test_reliability_faults|^(Channel\.SilentGateway|Gateway/FaultTable\.ClientFollowsThePolicy/RefuseNoGateConnect)
retries-left-below-limit|Assets/script/Net/Kcp/KcpChannel.cpp|if (innerRetryCount < 1) {|if (innerRetryCount < 0) {|test_net_channel test_reliability_faults|^(Channel\.SilentGateway|Gateway/FaultTable\.ClientFollowsThePolicy/RefuseNoGateConnect)
retry-delay-x2|Assets/script/Net/Kcp/KcpChannel.h|reconnectDelay = 1000;|reconnectDelay = 2000;|test_net_channel test_reliability_faults|^(Channel\.(GateRefusal|RetryWaits)|Gateway/FaultTable\.ClientFollowsThePolicy/RefuseNoGateConnectTwice[ ])
retry-delay-half|Assets/script/Net/Kcp/KcpChannel.h|reconnectDelay = 1000;|reconnectDelay = 500;|test_net_channel test_reliability_faults|^(Channel\.(GateRefusal|RetryWaits)|Gateway/FaultTable\.ClientFollowsThePolicy/RefuseNoGateConnectTwice[ ])
reconnect-delay-x2|Assets/script/Net/Kcp/KcpChannel.cpp|InnerConnect(100, true, 3.0f)|InnerConnect(200, true, 3.0f)|test_net_channel|^Channel\.ReconnectAfterADrop
reconnect-delay-half|Assets/script/Net/Kcp/KcpChannel.cpp|InnerConnect(100, true, 3.0f)|InnerConnect(50, true, 3.0f)|test_net_channel|^Channel\.ReconnectAfterADrop
reconnect-delay-700ms|Assets/script/Net/Kcp/KcpChannel.cpp|InnerConnect(100, true, 3.0f)|InnerConnect(700, true, 3.0f)|test_net_channel|^Channel\.ReconnectAfterADrop
reachability-wait-x2|Assets/script/Net/Kcp/KcpChannel.cpp|WaitNetReachability(3000)|WaitNetReachability(6000)|test_net_channel|^Channel\.RetryWaitsForReachability
reachability-wait-half|Assets/script/Net/Kcp/KcpChannel.cpp|WaitNetReachability(3000)|WaitNetReachability(1500)|test_net_channel|^Channel\.RetryWaitsForReachability
reachability-pass-x2|Assets/script/Net/Kcp/KcpChannel.cpp|std::chrono::milliseconds(15), token|std::chrono::milliseconds(30), token|test_net_channel|^Channel\.RetryWaitsForReachability
reachability-pass-half|Assets/script/Net/Kcp/KcpChannel.cpp|std::chrono::milliseconds(15), token|std::chrono::milliseconds(7), token|test_net_channel|^Channel\.RetryWaitsForReachability
ping-period-x2|Assets/script/DebugerAutoPing.cpp|kProbePeriodMs = 1500;|kProbePeriodMs = 3000;|test_panel|^ConsoleFixture\.ProbesAreSpacedFromStartToStart
ping-period-half|Assets/script/DebugerAutoPing.cpp|kProbePeriodMs = 1500;|kProbePeriodMs = 750;|test_panel|^ConsoleFixture\.ProbesAreSpacedFromStartToStart
ping-timeout-x2|Assets/script/DebugerAutoPing.cpp|kProbeTimeoutMs = 2500;|kProbeTimeoutMs = 5000;|test_panel|^ConsoleFixture\.ProbesAreSpacedFromStartToStart
ping-timeout-half|Assets/script/DebugerAutoPing.cpp|kProbeTimeoutMs = 2500;|kProbeTimeoutMs = 1250;|test_panel|^ConsoleFixture\.ProbesAreSpacedFromStartToStart
endpoint-period-x2|Assets/script/DebugerConnect.cpp|now - p.startedMs < kEndpointProbePeriodMs)|now - p.startedMs < kEndpointProbePeriodMs * 2)|test_panel|^ConsoleFixture\.EndpointListShows
endpoint-period-half|Assets/script/DebugerConnect.cpp|now - p.startedMs < kEndpointProbePeriodMs)|now - p.startedMs < kEndpointProbePeriodMs / 2)|test_panel|^ConsoleFixture\.EndpointListShows
endpoint-timeout-x2|Assets/script/DebugerConnect.cpp|probe(host, kEndpointProbeTimeoutMs, src->Token())|probe(host, kEndpointProbeTimeoutMs * 2, src->Token())|test_panel|^ConsoleFixture\.EndpointListShows
endpoint-timeout-half|Assets/script/DebugerConnect.cpp|probe(host, kEndpointProbeTimeoutMs, src->Token())|probe(host, kEndpointProbeTimeoutMs / 2, src->Token())|test_panel|^ConsoleFixture\.EndpointListShows
log-file-second-reading|Assets/script/DebugerLogFiles.cpp|appender().Append(*line.path,|appender().Append(getLogFilePath(),|test_log|^LogFiles\.LoggedLineGoesToTheDayOfItsOwnClockReading$
EOF
)

if [ "$list" = 1 ]; then
  printf '%-26s %-46s %s\n' MUTANT FILE TESTS
  while IFS='|' read -r name file from to targets regex; do
    [ -n "$only" ] && ! grep -qE "$only" <<<"$name" && continue
    printf '%-26s %-46s %s\n' "$name" "$file: $from -> $to" "$regex"
  done <<<"$table"
  exit 0
fi

# Replaces the one occurrence of $2 in file $1 by $3; fails unless there is exactly one.
mutate() {
  FROM="$2" TO="$3" perl -0777 -i -pe '
    my $n = () = /\Q$ENV{FROM}\E/g;
    die "pattern found $n times\n" if $n != 1;
    s/\Q$ENV{FROM}\E/$ENV{TO}/;
  ' "$1"
}

# The scratch copy: the working tree's tracked and new files as they are now (uncommitted
# changes included). Files that differ are copied again; ninja sees what changed.
mkdir -p "$src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard) | while IFS= read -r -d '' f; do
  [ -f "$root/$f" ] || continue
  if ! cmp -s "$root/$f" "$src/$f" 2>/dev/null; then
    mkdir -p "$(dirname "$src/$f")"
    cp "$root/$f" "$src/$f"
  fi
done
cd "$src"
# An interrupted run puts its mutated file back on the way out.
current=""
trap '[ -n "$current" ] && [ -f "$current.orig" ] && mv "$current.orig" "$current" && touch "$current"' EXIT
cmake --preset debug >/dev/null
echo "building the scratch copy in $src/build/debug ..."
cmake --build --preset debug -j 6 >/dev/null

# Every pattern first, so a stale row fails before anything runs.
while IFS='|' read -r name file from to targets regex; do
  n=$(FROM="$from" perl -0777 -ne 'my $n = () = /\Q$ENV{FROM}\E/g; print $n' "$file")
  if [ "$n" != 1 ]; then
    echo "table error: $name: '$from' found $n times in $file" >&2
    exit 2
  fi
done <<<"$table"

survivors=()
results=()
while IFS='|' read -r name file from to targets regex; do
  [ -n "$only" ] && ! grep -qE "$only" <<<"$name" && continue
  start=$(date +%s)
  cp -p "$file" "$file.orig"
  current="$file"
  mutate "$file" "$from" "$to"
  # shellcheck disable=SC2086
  if ! cmake --build --preset debug -j 6 --target $targets >"$scratch/$name.build.log" 2>&1; then
    mv "$file.orig" "$file" && touch "$file"
    echo "table error: $name does not build (see $scratch/$name.build.log)" >&2
    exit 2
  fi
  if ctest --preset debug -j "$jobs" -R "$regex" >"$scratch/$name.test.log" 2>&1; then
    outcome=survived
    survivors+=("$name")
  else
    outcome=killed
  fi
  ran=$(grep -cE '^ *[0-9]+/[0-9]+ Test' "$scratch/$name.test.log" || true)
  # Back to the original text, with a new time stamp so that the next build compiles it again.
  mv "$file.orig" "$file" && touch "$file"
  current=""
  if [ "$ran" = 0 ]; then
    echo "table error: $name: no test matches $regex" >&2
    exit 2
  fi
  line=$(printf '%-26s %-9s %3s tests %4ss  %s' "$name" "$outcome" "$ran" "$(($(date +%s) - start))" "$regex")
  echo "$line"
  results+=("$line")
done <<<"$table"

if [ "${#survivors[@]}" -gt 0 ]; then
  echo "SURVIVED (the tests did not notice): ${survivors[*]}"
  exit 1
fi
echo "all ${#results[@]} mutants killed"
