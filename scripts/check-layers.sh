#!/usr/bin/env bash
# Fails when an #include crosses a folder against the layering: each folder
# may include its own headers and those of the folders listed for it below,
# nothing else of the project. The public header (brackenfold/...) and the
# generated constants (support/module_constants.h) are open to every folder.
#   bash scripts/check-layers.sh      prints each crossing; exit 1 if any
set -uo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
    [port]=""
    [support]="port"
    [channel]="support port"
    [log]="channel support port"
    [triggers]="support port"
    [config]="triggers log channel support port"
    [plugin]="config triggers log channel support port"
    [tools]="config triggers support port"
    [host]="tap tools support port"
    [tap]="support port"
    [tests]="*"
    [fuzz]="*"
    [bench]="*"
)
folders=" ${!allowed[*]} brackenfold "

status=0
while IFS= read -r file; do
    from=${file%%/*}
    [ -n "${allowed[$from]+set}" ] || continue
    [ "${allowed[$from]}" = "*" ] && continue
    while IFS=: read -r line include; do
        to=${include%%/*}
        case "$folders" in *" $to "*) ;; *) continue ;; esac
        [ "$to" = "$from" ] || [ "$to" = brackenfold ] && continue
        [ "$include" = support/module_constants.h ] && continue
        case " ${allowed[$from]} " in *" $to "*) continue ;; esac
        echo "$file:$line: $from/ includes $include"
        status=1
    done < <(grep -n '^#include "' "$file" | sed -E 's/^([0-9]+):#include "([^"]+)".*/\1:\2/')
done < <(git ls-files '*.h' '*.cc' '*.h.in')
if [ "$status" -eq 0 ]; then echo "check-layers: every include follows the layers"; fi
exit $status
