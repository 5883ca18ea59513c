#!/usr/bin/env bash
# How long the real Claude Code keeps a waiting `ask_user` call, with and
# without the server's keep-alive progress notifications. Prints one line of
# figures per run.
#
#   bench/claude_mcp_wait.sh KEEPALIVE_MS ANSWER_AFTER_S [MCP_TOOL_TIMEOUT_MS [IDLE_TIMEOUT_MS]]
#
# MCP_TOOL_TIMEOUT_MS and IDLE_TIMEOUT_MS (Claude Code's
# CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT) are left unset when empty or absent.
#
# Starts Tallyhand (build/release, else build/debug) with a private data
# folder, the stand-in model API, and the pinned Claude Code from
# tests/e2e/node_modules (`make test` installs it). Claude Code is registered
# the way the settings do it (`claude mcp add --transport http --scope user`),
# asked by the stand-in model to call mcp__tallyhand__ask_user, and the
# question is answered through the answers folder ANSWER_AFTER_S seconds after
# it was submitted (unless Claude Code gave up before). Everything runs on
# 127.0.0.1.
set -u
keepalive=${1:?keep-alive in ms}
answer_after=${2:?seconds before the answer}
tool_timeout=${3:-}
idle_timeout=${4:-}

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/release/app/tallyhand
[ -x "$bin" ] || bin=$here/build/debug/app/tallyhand
claude=$here/tests/e2e/node_modules/.bin/claude
[ -x "$bin" ] && [ -x "$claude" ] || { echo "build Tallyhand and run make test first" >&2; exit 2; }

root=$(mktemp -d "${TMPDIR:-/tmp}/claude-mcp-wait.XXXXXX")
mkdir -p "$root/data" "$root/claude" "$root/home" "$root/project"
chmod 700 "$root/data"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

ASAN_OPTIONS=detect_leaks=0 TALLYHAND_DATA_DIR=$root/data TALLYHAND_MCP_KEEPALIVE_MS=$keepalive \
  XDG_DATA_HOME=$root/xdg XDG_CONFIG_HOME=$root/xdg-config "$bin" >"$root/tallyhand.out" 2>&1 &
pids+=($!)
node "$here/tests/e2e/model_api.mjs" >"$root/api.port" 2>"$root/api.log" &
pids+=($!)
for _ in $(seq 600); do
  [ -s "$root/data/mcp.json" ] && [ -s "$root/api.port" ] && break
  sleep 0.1
done
read -r port token < <(node -e 'const c=JSON.parse(require("fs").readFileSync(process.argv[1]));console.log(c.port,c.token)' "$root/data/mcp.json")
api=$(cat "$root/api.port")

run_env=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$root/home" CLAUDE_CONFIG_DIR="$root/claude"
  ANTHROPIC_BASE_URL="http://127.0.0.1:$api" ANTHROPIC_API_KEY=sk-ant-e2e-stand-in DISABLE_AUTOUPDATER=1
  DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 HTTPS_PROXY=http://127.0.0.1:9
  HTTP_PROXY=http://127.0.0.1:9 NO_PROXY=127.0.0.1,localhost ENABLE_TOOL_SEARCH=false)
[ -n "$tool_timeout" ] && run_env+=(MCP_TOOL_TIMEOUT="$tool_timeout")
[ -n "$idle_timeout" ] && run_env+=(CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT="$idle_timeout")
echo '{"permissions":{"allow":["mcp__tallyhand__ask_user"]}}' >"$root/claude/settings.json"
(cd "$root/project" && "${run_env[@]}" "$claude" mcp add --transport http --scope user tallyhand \
  "http://127.0.0.1:$port/mcp" --header "Authorization: Bearer $token" >/dev/null)

start=$(date +%s.%N)
(cd "$root/project" && "${run_env[@]}" "$claude" -p \
  "PLEASE_CALL: mcp__tallyhand__ask_user {\"question\":\"Still there?\",\"context\":\"$root/project\"}" \
  </dev/null >"$root/claude.out" 2>&1; echo "$?" >"$root/claude.rc") &
pids+=($!)

ask=
for _ in $(seq 1200); do
  ask=$(ls "$root/data/asks" 2>/dev/null | sed -n 's/\.json$//p' | head -1)
  [ -n "$ask" ] && break
  sleep 0.1
done
asked=$(date +%s.%N)
answered=no
while [ ! -s "$root/claude.rc" ]; do
  if [ "$answered" = no ] && [ "$(echo "$(date +%s.%N) - $asked >= $answer_after" | bc)" = 1 ]; then
    printf '{"id":"%s","answer":"yes","kind":"text","answeredAtMs":1}' "$ask" >"$root/data/answers/.answer"
    mv "$root/data/answers/.answer" "$root/data/answers/$ask.json"
    answered=$(echo "$(date +%s.%N) - $asked" | bc)
  fi
  sleep 0.2
done
ended=$(echo "$(date +%s.%N) - $asked" | bc)
result=$(grep -a -o 'TOOL_RESULT .*' "$root/api.log" | head -1)
still_pending=$(ls "$root/data/asks" 2>/dev/null | wc -l)
printf 'keepalive_ms=%s tool_timeout_ms=%s idle_timeout_ms=%s answer_after_s=%s answered_at_s=%s claude_done_at_s=%.1f asks_left=%s %s\n' \
  "$keepalive" "${tool_timeout:-unset}" "${idle_timeout:-unset}" "$answer_after" "$answered" "$ended" "$still_pending" "${result:-no tool result}"
