#!/usr/bin/env bash
# Signals to the tool alone while it runs a program (run, -r), serves a browser build (-r)
# and runs a test, each of whose helpers gets away (setsid, setsid -f, a job-control shell,
# Python's start_new_session): every run must end within one second of its signal with
# status 128+N and leave no process it started. Four runs a round, SIGINT, SIGTERM and SIGHUP
# in turn. Usage: scripts/interrupt-stress.sh [rounds] (default 13: 52 signals). Needs the
# bootstrap (scripts/bootstrap.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-13}
WENDREL_TEST_INTERRUPT_ROUNDS=$rounds WENDREL_TEST_INTERRUPT_LIMIT_MS=1000 \
    WENDREL_TEST_ARGS='-tc=*signal?to?the?tool?alone*' bash scripts/test.sh interrupts
status=$?
grep -h "MESSAGE:" out/tests/interrupts.log | sed 's/.*MESSAGE: //'
exit $status
