#!/bin/sh
# Fails when a program carries a symbol of a test stand-in: the fakes and recorders live in
# test support, which the programs never link.
status=0
for program in "$@"; do
    symbols=$(nm -C "$program") || { echo "cannot read the symbols of $program"; exit 1; }
    found=$(echo "$symbols" | grep -E 'Fake|Recorder')
    if [ -n "$found" ]; then
        echo "$program carries test stand-ins:"
        echo "$found" | head -20
        status=1
    fi
done
exit $status
