# What every stage of the gate shares: the checkout's root, the core count, the stage's
# heading and time, the failure line, and the list of the sources under version control.
# Sourced by each script in .ci/stages/, which a developer may run alone from anywhere.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
JOBS=$(nproc)

STAGE="start"
STAGE_START=$SECONDS
on_exit() {
    local status=$?
    if [ "$status" -ne 0 ]; then
        echo >&2
        echo "=== FAILED in stage '$STAGE' (exit status $status)" >&2
    elif [ "$STAGE" != "start" ]; then
        echo "=== stage '$STAGE' passed in $((SECONDS - STAGE_START)) s"
    fi
}
trap on_exit EXIT

# Starts a stage's part with its heading; the one before it has passed.
stage() {
    if [ "$STAGE" != "start" ]; then
        echo "=== stage '$STAGE' passed in $((SECONDS - STAGE_START)) s"
    fi
    STAGE=$1
    STAGE_START=$SECONDS
    echo
    echo "=== stage: $STAGE"
}

fail() {
    echo "$*" >&2
    exit 1
}

# The C++ sources under version control (or on disk, outside a clone).
sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- "$@"
    else
        find "$@" -type f 2>/dev/null | sort
    fi
}
