#!/usr/bin/env bash
# Puts each folder on one floor and the platform fakes in test support. Re-runnable: run it
# from the top of a Tandro checkout (or give the checkout as $1) after merging branches that
# still name the old paths; moves already done are skipped, include lines are rewritten again.
#   core/AppState/*          -> state/              (tests/core/AppState -> tests/state)
#   voice/EpochClock.*       -> platform/
#   tests/voice/epoch_clock_test.cpp -> tests/platform/
#   platform/*Fake*          -> tests/support/platform/
#   FakeAudioDevices (from platform/AudioDevice.h) -> tests/support/platform/AudioDeviceFake.h
set -euo pipefail
cd "${1:-.}"
test -f CMakeLists.txt && test -d platform || { echo "not a Tandro checkout" >&2; exit 1; }

# git mv every tracked file of folder $1 into folder $2, then drop $1 if it is empty.
move_folder() {
    local from=$1 to=$2 f
    [ -d "$from" ] || return 0
    mkdir -p "$to"
    for f in $(git ls-files "$from"); do
        mkdir -p "$to/$(dirname "${f#"$from"/}")"
        git mv -k "$f" "$to/${f#"$from"/}"
    done
    find "$from" -depth -type d -empty -delete 2>/dev/null || true
}
move_file() {
    [ -e "$1" ] || return 0
    mkdir -p "$(dirname "$2")"
    git mv -k "$1" "$2"
}

move_folder core/AppState state
move_folder tests/core/AppState tests/state
move_file voice/EpochClock.h platform/EpochClock.h
move_file voice/EpochClock.cpp platform/EpochClock.cpp
move_file tests/voice/epoch_clock_test.cpp tests/platform/epoch_clock_test.cpp
fakes="AudioDeviceFake WindowSystemFake LoopbackSourceFake VoiceDspFake DataProtectFake"
for base in $fakes; do
    for ext in h cpp; do
        move_file "platform/$base.$ext" "tests/support/platform/$base.$ext"
    done
done

# FakeAudioDevices leaves platform/AudioDevice.h for a header of its own.
if grep -q '^class FakeAudioDevices' platform/AudioDevice.h; then
    python3 - <<'EOF'
import re
src = open('platform/AudioDevice.h').read()
start = src.index('// A scriptable stand-in')
end = src.index('\n};\n', src.index('class FakeAudioDevices')) + 4
fake = src[start:end]
rest = src[:start].rstrip('\n') + '\n' + src[end:]
open('platform/AudioDevice.h', 'w').write(rest)
header = ('#pragma once\n'
          '// Audio devices for tests, installed with platform::SetAudioDevices.\n'
          '#include <functional>\n#include <memory>\n#include <optional>\n#include <string>\n'
          '#include <vector>\n\n#include "platform/AudioDevice.h"\n\n'
          'namespace platform {\n\n' + fake + '\n}  // namespace platform\n')
open('tests/support/platform/AudioDeviceFake.h', 'w').write(header)
EOF
    git add platform/AudioDevice.h tests/support/platform/AudioDeviceFake.h
fi

# Include lines and build files that name the old paths.
files=$(git ls-files '*.h' '*.cpp' '*.c' '*.py' '*.md' '*CMakeLists.txt' '*.cmake' 'scripts/*' \
        | grep -v -x -e docs/architecture.md -e scripts/move-floors.sh || true)
fakealt=$(echo "$fakes" | tr ' ' '|')
for f in $files; do
    [ -f "$f" ] || continue
    sed -i -E \
        -e 's#(^|[^A-Za-z_/])core/AppState([^A-Za-z_]|$)#\1state\2#g' \
        -e 's#(^|[^A-Za-z_/])tests/core/AppState([^A-Za-z_]|$)#\1tests/state\2#g' \
        -e 's#(^|[^A-Za-z_])core_AppState_#\1state_#g' \
        -e 's#(^|[^A-Za-z_/])voice/EpochClock\.#\1platform/EpochClock.#g' \
        -e 's#voice_epoch_clock_test#platform_epoch_clock_test#g' \
        -e "s#(^|[^A-Za-z_/])platform/($fakealt)\\.#\\1tests/support/platform/\\2.#g" \
        "$f"
done
# A file that uses FakeAudioDevices includes its header in place of the interface's.
for f in $(git grep -l 'FakeAudioDevices' -- '*.h' '*.cpp' || true); do
    case "$f" in tests/support/platform/AudioDeviceFake.h|platform/*) continue ;; esac
    grep -q '"tests/support/platform/AudioDeviceFake.h"' "$f" && continue
    sed -i 's#^\#include "platform/AudioDevice.h"#\#include "tests/support/platform/AudioDeviceFake.h"#' "$f"
    grep -q '"tests/support/platform/AudioDeviceFake.h"' "$f" ||
        echo "warning: $f uses FakeAudioDevices without including platform/AudioDevice.h" >&2
done
# Any file under the product folders still naming a fake is reported, not guessed at.
git grep -n -E 'Fake(WindowSystem|AudioDevices|LoopbackSource|VoiceDsp|DataProtection)' -- \
    platform state world voice core video_process app tools >&2 && echo "warning: fakes named above" >&2
exit 0
