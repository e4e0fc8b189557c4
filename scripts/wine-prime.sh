#!/usr/bin/env bash
# Starts a persistent wineserver and primes the prefix once, so that test
# programs under Wine neither wait for Wine's helper processes nor hold
# ctest's pipes open.
export WINEDEBUG=-all
setsid wineserver -p 600 </dev/null >/dev/null 2>&1
setsid wine cmd /c exit </dev/null >/dev/null 2>&1
true
