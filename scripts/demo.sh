#!/bin/sh
# The main job: builds the teller with TERV and the loader, in a build
# directory of its own (build/demo, so the presets' build trees keep their
# settings), and runs it. On a terminal that is the teller's full screen,
# after a word of the sample customers and how to end (Ctrl-C). Without
# one, as in CI, a short scripted session runs and ends by itself: log in,
# show the balances, deposit, show them again.
# Options are passed on to the teller (scripts/demo.sh --help).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build/demo --target teller
teller=build/demo/bin/teller
if [ -t 0 ] || [ "$#" -gt 0 ]; then
    if [ -t 0 ] && [ "$#" -eq 0 ]; then
        echo "Sample customers: Oms Tulve, PIN 29058; Ilva Perek, PIN 80617."
        echo "Type a PIN and Enter; Esc goes back a step; Ctrl-C ends the teller."
        printf "Press Enter to start the teller. "
        read -r _ || exit 0
    fi
    exec "$teller" "$@"
fi
echo "No terminal: a scripted session. The sample customer Oms Tulve logs in,"
echo "looks at the balances, deposits 10.00 into checking and looks again."
printf '%s\n' "pin 29058" balance "deposit checking 10.00" balance eject | "$teller"
