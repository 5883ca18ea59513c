#!/bin/sh
# Tallyhand's hook for Claude Code (POSIX sh, coreutils, awk and util-linux).
#
# Claude Code waits for every hook before it goes on. When the small helper
# program shipped beside this script is there, it does all the work in one
# process; what follows it is the same work in sh, for a copy without it.
#
# The hook input is wrapped into the spool envelope without being parsed,
# written under a temporary name and renamed to its .json name, because
# Tallyhand reads every .json file the moment it appears. An input too large
# for the spool file has its long texts cut (and named in the envelope's
# extra "cut") so the event is kept.
#
# For PermissionRequest, when a running Tallyhand holds its mark
# (<data>/running.lock), the script also writes a permission request into
# <data>/perms, waits for <data>/perm-answers/<id>.json until 85 s after it
# started and prints Claude Code's decision. Decision files count only in an
# answer folder that the user owns and nobody else can write, and only when
# the user owns them. Without a running Tallyhand, on "defer", on timeout, or
# when Claude Code has gone away it prints nothing, so Claude Code asks in the
# terminal as usual; every way out removes the request.
#
# The script lives in <data>/hooks; the data folder is found from its own path.
# Every exit is 0: a failing hook must never stand in Claude Code's way.

umask 077
exec 2>/dev/null

case $0 in
*/*) here=${0%/*} ;;
*) here=. ;;
esac

# The helper ends with 0 once it has taken the event. Any other status means
# it could not run here; the work is then done below (an input the helper had
# already read leaves nothing to do). A helper that read the input but could
# not finish its part starts this script again with the input on standard
# input and "--from-helper" as its argument ("--from-helper-spooled" when the
# spool file is written already): the script then does the rest itself.
from_helper=
case ${1-} in
--from-helper) from_helper=unspooled ;;
--from-helper-spooled) from_helper=spooled ;;
esac
if [ -z "$from_helper" ] && [ -x "$here/tallyhand-hook-helper" ]; then
    "$here/tallyhand-hook-helper" "$here" && exit 0
fi

# The C locale: no locale files for the tools started below.
LC_ALL=C
export LC_ALL
data=$here/..

# Whether a name is one Claude Code's process goes by: claude, node or bun,
# in any case, with or without ".exe".
claude_name() {
    case $1 in
    [Cc][Ll][Aa][Uu][Dd][Ee] | [Nn][Oo][Dd][Ee] | [Bb][Uu][Nn]) return 0 ;;
    [Cc][Ll][Aa][Uu][Dd][Ee].[Ee][Xx][Ee] | [Nn][Oo][Dd][Ee].[Ee][Xx][Ee] | [Bb][Uu][Nn].[Ee][Xx][Ee]) return 0 ;;
    esac
    return 1
}

# The Claude Code process: the nearest ancestor that is Claude Code by the
# program's own rule: its task name (a `claude` link to the native installer's
# versions/<x.y.z> keeps "claude"), else its executable's file name, else an
# executable at .../claude/versions/<x.y.z>. Only a process that really is
# Claude Code is named, because Tallyhand marks a session dead once the
# process it was given is gone or is something else.
# Everything here is read with the shell's own `read`: Claude Code waits for
# the hook, and a process started per ancestor cost more than the rest of the
# event. The executable is looked up (the one program started here) only for
# an ancestor whose task name is not a shell's: the shells Claude Code starts
# hooks through can never be it.
claude_pid=
pid=$PPID
hops=0
while [ "$hops" -lt 8 ] && [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
    comm=
    read -r comm < "/proc/$pid/comm" || break
    if claude_name "$comm"; then
        claude_pid=$pid
        break
    fi
    case $comm in
    sh | dash | bash | zsh | ksh | mksh | fish | busybox) ;;
    *)
        exe=$(readlink "/proc/$pid/exe" 2> /dev/null) || exe=
        exe=${exe% (deleted)}
        if [ -n "$exe" ]; then
            if claude_name "${exe##*/}"; then
                claude_pid=$pid
                break
            fi
            case $exe in
            */claude/versions/[0-9]*.[0-9]*)
                case ${exe##*/} in
                *[!0-9.]* | *..* | *.) ;;
                *)
                    claude_pid=$pid
                    break
                    ;;
                esac
                ;;
            esac
        fi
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
case $payload in
*[![:space:]]*) ;;
*) exit 0 ;;
esac

# A small JSON walker over the top-level object of standard input.
#   mode=perm   Claude Code's input becomes the permission request (tool_input,
#               an object there, becomes a JSON string holding that JSON);
#   mode=answer a decision file becomes Claude Code's answer;
#   mode=cut    an input too large for the spool file (room: the bytes the
#               payload may take) has its long texts cut so it fits; the first
#               output line names what was cut or dropped, the second is the
#               payload.
# Strings are skipped in 8 KiB windows so large tool inputs stay fast.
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
# A JSON value as the inside of a JSON string: a string as it is, anything
# else escaped.
function as_text(v,   t) {
    if (is_str(v)) return substr(v, 2, length(v) - 2)
    t = v
    gsub(/[\\"]/, "\\\\&", t); gsub(/\n/, "\\n", t); gsub(/\r/, "\\r", t); gsub(/\t/, "\\t", t)
    return t
}
# The first `len` bytes of the inside of a JSON string, never ending inside an
# escape or a UTF-8 sequence.
function cut_text(t, len,   u, i, r, b, need, lead) {
    u = substr(t, 1, len)
    for (i = length(u) - 4; i <= length(u); i++) {
        if (i < 1 || substr(u, i, 2) != "\\u") continue
        r = 0; while (i - r >= 1 && substr(u, i - r, 1) == "\\") r++
        if (r % 2 == 1 && length(u) - i + 1 < 6) { u = substr(u, 1, i - 1); break }
    }
    r = 0; while (r < length(u) && substr(u, length(u) - r, 1) == "\\") r++
    if (r % 2 == 1) u = substr(u, 1, length(u) - 1)
    r = 0
    while (r < length(u)) { b = substr(u, length(u) - r, 1); if (b >= "\200" && b < "\300") r++; else break }
    if (length(u) > r) {
        lead = substr(u, length(u) - r, 1)
        need = 1
        if (lead >= "\300" && lead < "\340") need = 2
        else if (lead >= "\340" && lead < "\360") need = 3
        else if (lead >= "\360") need = 4
        if (lead >= "\200" && r + 1 < need) u = substr(u, 1, length(u) - r - 1)
    } else u = ""
    return u
}
function is_cuttable(k) { return k == "prompt" || k == "last_assistant_message" || k == "tool_input" }
function read_by_spool(k) {
    return k == "session_id" || k == "transcript_path" || k == "cwd" || k == "hook_event_name" || k == "source" ||
        k == "session_title" || k == "prompt" || k == "message" || k == "notification_type" || k == "reason"
}
function list(names,   out) { return names == "" ? "" : "[" substr(names, 2) "]" }
function cut_payload(   i, k, other, total, lo, hi, mid, sum, txt, out, cut, dropped, marks) {
    other = 2
    for (i = 1; i <= nkeys; i++) {
        k = keys[i]
        if (is_cuttable(k) && val[k] != "null") { txt[k] = as_text(val[k]); other += length(k) + 6 }
        else other += length(k) + length(val[k]) + 4
    }
    if (other + 256 > room) {
        other = 2
        for (i = 1; i <= nkeys; i++) {
            k = keys[i]
            if (k in txt) other += length(k) + 6
            else if (read_by_spool(k)) other += length(k) + length(val[k]) + 4
            else { gone[k] = 1; dropped = dropped ",\"" k "\""; other += length(k) + 3 }
        }
    }
    total = room - other - 256
    if (total < 0) exit 1
    lo = 0; hi = 0
    for (k in txt) if (length(txt[k]) > hi) hi = length(txt[k])
    while (lo < hi) {
        mid = int((lo + hi + 1) / 2); sum = 0
        for (k in txt) sum += (length(txt[k]) < mid ? length(txt[k]) : mid)
        if (sum <= total) lo = mid; else hi = mid - 1
    }
    out = ""
    for (i = 1; i <= nkeys; i++) {
        k = keys[i]
        if (k in gone) continue
        if ((k in txt) && length(txt[k]) > lo) out = out ",\"" k "\":\"" cut_text(txt[k], lo) "\342\200\246\""
        else out = out ",\"" k "\":" val[k]
    }
    split("prompt last_assistant_message tool_input", order, " ")
    for (i = 1; i <= 3; i++) if ((order[i] in txt) && length(txt[order[i]]) > lo) cut = cut ",\"" order[i] "\""
    marks = ""
    if (cut != "") marks = ",\"cut\":" list(cut)
    if (dropped != "") marks = marks ",\"dropped\":" list(dropped)
    print marks
    print "{" substr(out, 2) "}"
}
{ s = (NR > 1) ? s "\n" $0 : $0 }
END {
    n = length(s); p = 1; ws()
    if (substr(s, p, 1) != "{") exit 1
    p++
    nkeys = 0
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
        if (!(key in val)) { val[key] = substr(s, p, e - p); keys[++nkeys] = key }
        p = e
    }
    if (mode == "cut") { cut_payload(); exit 0 }
    if (mode == "perm") {
        out = ""
        if (is_str(val["session_id"])) out = out ",\"session_id\":" val["session_id"]
        if (is_str(val["cwd"])) out = out ",\"cwd\":" val["cwd"]
        if (is_str(val["tool_name"])) out = out ",\"tool_name\":" val["tool_name"]
        if (is_str(val["agent_id"])) out = out ",\"agent_id\":" val["agent_id"]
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

# Whether a folder is the user's alone, made so when it is missing: a real
# folder (not a link) that the user owns and that neither group nor others
# can write, so nobody else can read what goes in or place a file there.
private_dir() {
    [ -e "$1" ] || mkdir -m 700 "$1" || return 1
    [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] || return 1
    # shellcheck disable=SC2012
    set -- $(ls -ld "$1")
    case $1 in
    ?????w* | ????????w*) return 1 ;;
    esac
}

name=${now:-0}-$$
spool=$data/spool
# The event's spool file; an event whose folder cannot be made, or is not the
# user's alone, is left out. The temporary file is made by mktemp under a
# name nobody can foretell, never one that someone put there.
write_spool() {
    private_dir "$spool" || return 0
    extra=
    [ -n "$claude_pid" ] && extra="\"claudePid\":$claude_pid"
    received=
    [ -n "$now" ] && received="\"receivedAt\":$now,"
    # The spool reader takes files of at most 1 MiB; the envelope around the
    # payload takes at most 80 bytes of it.
    room=$((1048576 - 80))
    spooled=$payload
    if [ "${#payload}" -gt "$room" ]; then
        nl='
'
        if fitted=$(printf '%s\n' "$payload" | awk -v mode=cut -v room="$room" "$walker"); then
            extra=$extra${fitted%%"$nl"*}
            extra=${extra#,}
            spooled=${fitted#*"$nl"}
        fi
    fi
    tmp=$(mktemp --suffix=.tmp "$spool/.$name.XXXXXXXX") || return 0
    if printf '{"v":1,%s"extra":{%s},"payload":%s}\n' "$received" "$extra" "$spooled" > "$tmp"; then
        mv -f "$tmp" "$spool/$name.json" || rm -f "$tmp"
    else
        rm -f "$tmp"
    fi
}
[ "$from_helper" = spooled ] || write_spool

case $payload in
*'"hook_event_name":"PermissionRequest"'* | *'"hook_event_name": "PermissionRequest"'*) ;;
*) exit 0 ;;
esac

# A running Tallyhand holds an exclusive lock on its mark; a shared one that
# cannot be had means it is there (flock exits 75 then). No mark, or a free
# one: nobody would answer, so the terminal asks. A test that fails for
# another reason counts as "running".
mark=$data/running.lock
running() {
    [ -f "$mark" ] && [ ! -L "$mark" ] || return 1
    flock -n -s -E 75 "$mark" true
    [ $? -ne 0 ]
}
running || exit 0

# Decisions count only from an answer folder that is ours alone.
answers=$data/perm-answers
private_dir "$answers" || exit 0

perm_id=perm-$name
perms=$data/perms
request=$perms/$perm_id.json
answer=$answers/$perm_id.json

# Claude Code gives this hook 90 s; stop waiting 85 s after the start. The
# deadline is a timer process started for the time left, so a slow machine
# cannot stretch the wait.
left=85000
if [ -n "$now" ]; then
    t=$(date +%s%3N)
    case $t in
    '' | *[!0-9]*) ;;
    *) left=$((85000 - (t - now))) ;;
    esac
fi
[ "$left" -gt 0 ] || exit 0
# Fractional sleeps are GNU coreutils; elsewhere whole seconds. A decision is
# looked for every 20 ms (the wait a person may notice), the mark every second.
step=0.02
per_second=50
wait_for=$((left / 1000)).$((left % 1000 / 100))$((left % 100 / 10))$((left % 10))
sleep 0.01 || { step=1; per_second=1; wait_for=$((left / 1000)); }
sleep "$wait_for" > /dev/null 2>&1 &
timer=$!

# Every way out, signals included, leaves no request behind.
ptmp=
finish() {
    rm -f "$request" ${ptmp:+"$ptmp"}
    kill "$timer" 2>/dev/null
}
trap finish EXIT
trap 'exit 0' INT TERM HUP QUIT

private_dir "$perms" || exit 0
ptmp=$(mktemp --suffix=.tmp "$perms/.$perm_id.XXXXXXXX") || exit 0
if printf '%s\n' "$payload" | awk -v mode=perm "$walker" > "$ptmp"; then
    mv -f "$ptmp" "$request" || exit 0
else
    exit 0
fi

n=0
while :; do
    if [ -f "$answer" ] && [ ! -L "$answer" ] && [ -O "$answer" ]; then
        # An allow, the common answer, is printed by the shell itself: starting
        # awk took longer than the rest of the way to Claude Code. Any other
        # answer, or a file of another shape, goes through the walker.
        first=
        second=
        last=
        line=
        {
            read -r first
            read -r second
            while read -r line || [ -n "$line" ]; do
                last=$line
                line=
            done
        } < "$answer"
        case $first/$second/$last in
        '{/"decision": "allow",/}' | '{/"decision": "allow"/}' | '{"decision":"allow",'*'}//' | '{"decision":"allow"}//')
            printf '%s\n' '{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}}'
            ;;
        *) awk -v mode=answer "$walker" < "$answer" ;;
        esac
        rm -f "$answer"
        exit 0
    fi
    # Nobody will read a decision any more: the time is up, Claude Code has
    # gone, or Tallyhand has quit (looked at every second).
    kill -0 "$timer" 2>/dev/null || exit 0
    [ -z "$claude_pid" ] || [ -d "/proc/$claude_pid" ] || exit 0
    # Started again by the helper: the script that ran it going away ends the
    # wait, as it would have ended the helper's.
    [ -z "$from_helper" ] || [ -d "/proc/$PPID" ] || exit 0
    n=$((n + 1))
    if [ $((n % per_second)) -eq 0 ]; then running || exit 0; fi
    sleep "$step"
done
