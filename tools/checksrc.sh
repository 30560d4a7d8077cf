#!/usr/bin/env bash
# checksrc.sh - fail when a source file is not clang-formatted, uses a banned function, or (in
# the program itself) declares a class or includes a module above it. With --fix-format,
# reformat the files instead.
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

# The modules depend one way, down the list in src/modules.cmake: a module's files include only
# modules listed after it (and types.h, which holds no code), so no two modules form a circle.
mapfile -t modules < <(sed -n '/^foreach(module/,/)/p' src/modules.cmake |
    sed 's/foreach(module//; s/)//' | tr -s ' \n' '\n' | grep .)
for ((i = 0; i < ${#modules[@]}; i++)); do
    m=${modules[i]}
    below=" types ${modules[*]:i+1} "
    for f in "src/$m.h" "src/$m.cpp"; do
        for inc in $(sed -n 's/^#include "\([a-z_]*\)\.h".*/\1/p' "$f"); do
            if [ "$inc" != "$m" ] && [[ $below != *" $inc "* ]]; then
                echo "checksrc: $f includes $inc.h, a module above $m in src/modules.cmake"
                status=1
            fi
        done
    done
done

[ $status -eq 0 ] && echo "checksrc: ok (${#files[@]} files)"
exit $status
