#!/usr/bin/env bash
# checksrc.sh - fail when a source file is not clang-formatted, uses a banned function, or
# (in the program itself) declares a class. With --fix-format, reformat the files instead.
set -u
cd "$(dirname "$0")/.." || exit 1

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    '*.cpp' '*.h' '*.c' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
status=0

if [ "${1:-}" = "--fix-format" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi

if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/checksrc.$$; then
    echo "checksrc: these files are not clang-formatted (run 'make format'):"
    grep -oE '^[^ :]+:[0-9]+:[0-9]+: error' /tmp/checksrc.$$ | cut -d: -f1 | sort -u | sed 's/^/  /'
    status=1
fi
rm -f /tmp/checksrc.$$

# Unbounded copies and formatting have bounded replacements: snprintf, memcpy with a size.
banned='\b(sprintf|vsprintf|strcpy|strcat|strncpy|strncat|gets|atoi|atol)[[:space:]]*\('
if grep -nE "$banned" "${files[@]}"; then
    echo "checksrc: banned function used (see above)"
    status=1
fi

# The program is procedural: free functions over process-wide state.
if grep -nE '^[[:space:]]*class[[:space:]]' src/*.cpp src/*.h; then
    echo "checksrc: no classes in src/"
    status=1
fi

[ $status -eq 0 ] && echo "checksrc: ok (${#files[@]} files)"
exit $status
