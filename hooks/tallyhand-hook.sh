#!/bin/sh
# Tallyhand's hook for Claude Code (POSIX sh, coreutils and awk only).
#
# Claude Code waits for every hook before it goes on, so the common path forks
# only date, cat and mv: the hook input is wrapped into the spool envelope
# without being parsed, written under a temporary name and renamed to its
# .json name, because Tallyhand reads every .json file the moment it appears.
#
# For PermissionRequest the script also writes a permission request into
# <data>/perms, waits for <data>/perm-answers/<id>.json and prints Claude
# Code's decision. On "defer", on timeout, or when Claude Code has gone away
# it prints nothing, so Claude Code asks in the terminal as usual.
#
# The script lives in <data>/hooks; the data folder is found from its own path.
# Every exit is 0: a failing hook must never stand in Claude Code's way.

umask 077
exec 2>/dev/null

case $0 in
*/*) here=${0%/*} ;;
*) here=. ;;
esac
data=$here/..

# The Claude Code process: the nearest ancestor whose name is Claude Code's.
# Only a process that really is Claude Code is named, because Tallyhand marks a
# session dead once the process it was given is gone or is something else.
claude_pid=
pid=$PPID
hops=0
while [ "$hops" -lt 8 ] && [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
    comm=
    read -r comm < "/proc/$pid/comm" || break
    case $comm in
    claude | node | bun | claude.exe | node.exe | bun.exe)
        claude_pid=$pid
        break
        ;;
    esac
    stat=
    read -r stat < "/proc/$pid/stat" || break
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    pid=$2
    hops=$((hops + 1))
done

now=$(date +%s%3N)
case $now in
'' | *[!0-9]*) now=$(date +%s) ;;
esac
case $now in
'' | *[!0-9]*) now= ;;
esac

payload=$(cat)
[ -n "$payload" ] || exit 0

name=${now:-0}-$$
spool=$data/spool
[ -d "$spool" ] || mkdir -p "$spool" || exit 0
extra='{}'
[ -n "$claude_pid" ] && extra="{\"claudePid\":$claude_pid}"
received=
[ -n "$now" ] && received="\"receivedAt\":$now,"
tmp=$spool/.$name.tmp
if printf '{"v":1,%s"extra":%s,"payload":%s}\n' "$received" "$extra" "$payload" > "$tmp"; then
    mv -f "$tmp" "$spool/$name.json" || rm -f "$tmp"
else
    rm -f "$tmp"
fi

case $payload in
*'"hook_event_name":"PermissionRequest"'* | *'"hook_event_name": "PermissionRequest"'*) ;;
*) exit 0 ;;
esac

# A small JSON walker over the top-level object of standard input. mode=perm
# turns Claude Code's input into the permission request (tool_input, an
# object there, becomes a JSON string holding that JSON); mode=answer turns a
# decision file into Claude Code's answer. Strings are skipped in 8 KiB windows
# so large tool inputs stay fast.
walker='
function next_of(q, re,   w) {
    while (q <= n) {
        w = substr(s, q, 8192)
        if (match(w, re)) return q + RSTART - 1
        q += 8192
    }
    return 0
}
function str_end(q,   k) {
    q++
    while (1) {
        k = next_of(q, "[\"\\\\]")
        if (!k) return 0
        if (substr(s, k, 1) == "\"") return k + 1
        q = k + 2
    }
}
function val_end(q,   c, depth, k) {
    c = substr(s, q, 1)
    if (c == "\"") return str_end(q)
    if (c == "{" || c == "[") {
        depth = 0
        while (1) {
            k = next_of(q, "[][\"{}]")
            if (!k) return 0
            c = substr(s, k, 1)
            if (c == "\"") { q = str_end(k); if (!q) return 0; continue }
            if (c == "{" || c == "[") depth++
            else { depth--; if (depth == 0) return k + 1 }
            q = k + 1
        }
    }
    while (q <= n) { c = substr(s, q, 1); if (index(",}] \t\r\n", c)) break; q++ }
    return q
}
function ws(   c) {
    while (p <= n) { c = substr(s, p, 1); if (c == " " || c == "\t" || c == "\n" || c == "\r") p++; else break }
}
function is_str(v) { return substr(v, 1, 1) == "\"" }
{ s = (NR > 1) ? s "\n" $0 : $0 }
END {
    n = length(s); p = 1; ws()
    if (substr(s, p, 1) != "{") exit 1
    p++
    while (1) {
        ws(); c = substr(s, p, 1)
        if (c == "}") break
        if (c == ",") { p++; continue }
        if (c != "\"") exit 1
        e = str_end(p); if (!e) exit 1
        key = substr(s, p + 1, e - p - 2)
        p = e; ws()
        if (substr(s, p, 1) != ":") exit 1
        p++; ws()
        e = val_end(p); if (!e || e == p) exit 1
        if (!(key in val)) val[key] = substr(s, p, e - p)
        p = e
    }
    if (mode == "perm") {
        out = ""
        if (is_str(val["session_id"])) out = out ",\"session_id\":" val["session_id"]
        if (is_str(val["cwd"])) out = out ",\"cwd\":" val["cwd"]
        if (is_str(val["tool_name"])) out = out ",\"tool_name\":" val["tool_name"]
        if ("tool_input" in val) {
            t = val["tool_input"]
            gsub(/[\\"]/, "\\\\&", t); gsub(/\n/, "\\n", t); gsub(/\r/, "\\r", t); gsub(/\t/, "\\t", t)
            out = out ",\"tool_input\":\"" t "\""
        }
        print "{" substr(out, 2) "}"
        exit 0
    }
    head = "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":{\"behavior\":"
    d = val["decision"]
    if (d == "\"allow\"") print head "\"allow\"}}}"
    else if (d == "\"deny\"") {
        m = val["reason"]
        if (!is_str(m) || m == "\"\"") m = "\"Denied in Tallyhand.\""
        print head "\"deny\",\"message\":" m "}}}"
    }
    exit 0
}'

perm_id=perm-$name
perms=$data/perms
answers=$data/perm-answers
request=$perms/$perm_id.json
[ -d "$perms" ] || mkdir -p "$perms" || exit 0
ptmp=$perms/.$perm_id.tmp
if printf '%s\n' "$payload" | awk -v mode=perm "$walker" > "$ptmp"; then
    mv -f "$ptmp" "$request" || { rm -f "$ptmp"; exit 0; }
else
    rm -f "$ptmp"
    exit 0
fi

# Claude Code gives this hook 90 s; stop waiting at 85 s. Fractional sleeps
# are GNU coreutils; elsewhere fall back to whole seconds.
step=0.2
rounds=425
sleep 0.01 || { step=1; rounds=85; }
answer=$answers/$perm_id.json
n=0
while [ ! -f "$answer" ]; do
    if [ "$n" -ge "$rounds" ] || { [ -n "$claude_pid" ] && [ ! -d "/proc/$claude_pid" ]; }; then
        # Nobody will read a decision any more; leave no prompt behind.
        rm -f "$request"
        exit 0
    fi
    sleep "$step"
    n=$((n + 1))
done
awk -v mode=answer "$walker" < "$answer"
rm -f "$answer"
exit 0
