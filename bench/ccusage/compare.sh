#!/usr/bin/env bash
# The seven-day cost pass against ccusage, the public tool people use to
# price their Claude Code transcripts: both read the same corpus for the same
# window, and this prints both tools' token totals per model (they must be
# equal: the script fails when they are not), their wall time, CPU time and
# peak memory (/usr/bin/time -v), and the machine's load.
#
#   bench/ccusage/compare.sh [THREADS]      (default 8)
#
# Needs the Release build's `week_cost_totals` (make build-release, or
# cmake --build build/release --target week_cost_totals); TALLYHAND_BUILD_DIR
# names another build folder. The ccusage pinned by package-lock.json here is
# installed into that build folder's ccusage/ (npm ci) and nowhere else: the
# source tree stays as it was checked out.
#
# TALLYHAND_BENCH_CORPUS       a Claude Code folder to read (holding projects/,
#                              or claude/projects/); never changed. Without it
#                              a corpus is generated in a temporary folder.
# TALLYHAND_BENCH_CORPUS_MIB   size of the generated corpus (default 1024)
# TALLYHAND_BENCH_SESSIONS     its main transcripts (default 3000)
# TALLYHAND_COMPARE_SINCE      first day of the window, YYYYMMDD in UTC (default:
#                              seven days before the newest transcript's write)
#
# Two counting differences are known and kept. ccusage counts a message id once
# for each different request id its lines carry (lines without one share one
# count), so a reply that a resumed session repeats under a new request id is
# counted twice; the tally counts a message id once. ccusage leaves out replies
# of the model "<synthetic>", which the tally files under "Other". The
# generated corpus holds neither case, so its totals must be equal; a corpus
# named by TALLYHAND_BENCH_CORPUS may hold them, and then its totals differ.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${TALLYHAND_BUILD_DIR:-$root/build/release}
threads=${1:-8}
totals=$build/bench/week_cost_totals

die() {
    echo "compare.sh: $*" >&2
    exit 1
}

[[ -x $totals ]] || die "$totals is missing; build it with: cmake --build build/release --target week_cost_totals"
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing (Debian package: time)"

tool=$build/ccusage
if [[ ! -x $tool/node_modules/.bin/ccusage || $here/package-lock.json -nt $tool/node_modules/.package-lock.json ]]; then
    mkdir -p "$tool"
    cp "$here/package.json" "$here/package-lock.json" "$tool/"
    # `npm ci` wants every platform's optional ccusage binary in the lock file;
    # where the registry lacks one for this version, `npm install --no-save`
    # installs the same pinned, checksummed packages and leaves the lock alone.
    (cd "$tool" && { npm ci --no-audit --no-fund --loglevel=silent ||
        npm install --no-save --no-audit --no-fund --loglevel=error; })
fi
ccusage=$tool/node_modules/.bin/ccusage
ccusage_version=$("$ccusage" --version)

work=$(mktemp -d "${TMPDIR:-/tmp}/tallyhand-ccusage.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

if [[ -n ${TALLYHAND_BENCH_CORPUS:-} ]]; then
    if [[ -d $TALLYHAND_BENCH_CORPUS/projects ]]; then
        claude=$TALLYHAND_BENCH_CORPUS
    elif [[ -d $TALLYHAND_BENCH_CORPUS/claude/projects ]]; then
        claude=$TALLYHAND_BENCH_CORPUS/claude
    else
        die "TALLYHAND_BENCH_CORPUS names $TALLYHAND_BENCH_CORPUS, which holds no projects/ folder"
    fi
else
    echo "generating a corpus of ${TALLYHAND_BENCH_CORPUS_MIB:-1024} MiB ..."
    "$totals" generate "$work" "${TALLYHAND_BENCH_CORPUS_MIB:-1024}" "${TALLYHAND_BENCH_SESSIONS:-3000}"
    claude=$work/claude
fi
files=$(find "$claude/projects" -name '*.jsonl' -type f | wc -l)
mib=$(du -sm --apparent-size "$claude/projects" | cut -f1)

if [[ -n ${TALLYHAND_COMPARE_SINCE:-} ]]; then
    since=$TALLYHAND_COMPARE_SINCE
else
    newest=$(find "$claude/projects" -name '*.jsonl' -type f -printf '%T@\n' | sort -n | tail -1)
    since=$(date -u -d "@$((${newest%.*} - 7 * 86400))" +%Y%m%d)
fi
window_ms=$(($(date -u -d "$since" +%s) * 1000))

# Both read the files from the page cache.
find "$claude/projects" -name '*.jsonl' -type f -exec cat {} + >/dev/null

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# ccusage finds Claude Code's folder through CLAUDE_CONFIG_DIR; an empty home
# keeps it from reading other tools' data of this machine. Offline: its own
# price table, no network.
ccusage_run=(env HOME="$work/home" CLAUDE_CONFIG_DIR="$claude" TZ=UTC "$ccusage" claude)
ccusage_opts=(--json --offline --since "$since" --timezone UTC)

/usr/bin/time -v -o "$work/ours.time" "$totals" pass "$claude" "$window_ms" "$threads" >"$work/ours.tsv"
/usr/bin/time -v -o "$work/daily.time" "${ccusage_run[@]}" daily "${ccusage_opts[@]}" >"$work/daily.json" \
    2>"$work/daily.err" || die "ccusage daily failed: $(cat "$work/daily.err")"
/usr/bin/time -v -o "$work/blocks.time" "${ccusage_run[@]}" blocks "${ccusage_opts[@]}" >"$work/blocks.json" \
    2>"$work/blocks.err" || die "ccusage blocks failed: $(cat "$work/blocks.err")"

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

models=$(node -e '
const d = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
const names = new Set();
for (const day of d.daily ?? []) for (const m of day.modelBreakdowns ?? []) names.add(m.modelName);
console.log([...names].join("\n"));' "$work/daily.json")
mapfile -t model_list <<<"$models"
"$totals" labels "${model_list[@]}" >"$work/labels.tsv"

echo
echo "corpus: $files transcripts, $mib MiB in $claude; window from $since (UTC); $(nproc) cores; tally threads: $threads"
echo "ccusage $ccusage_version (offline prices)"
echo
node - "$work" <<'EOF'
const fs = require("fs");
const work = process.argv[2];
const read = (f) => fs.readFileSync(`${work}/${f}`, "utf8");

// Ours: one row per model label.
const ours = new Map();
const [head, ...rows] = read("ours.tsv").trim().split("\n");
const cols = head.split("\t");
for (const r of rows) {
    const v = r.split("\t");
    const o = Object.fromEntries(cols.map((c, i) => [c, v[i]]));
    ours.set(o.label, { input: BigInt(o.input), output: BigInt(o.output), cacheCreation: BigInt(o.cache_creation),
                        cacheRead: BigInt(o.cache_read), cost: Number(o.cost_usd) });
}

// ccusage's model ids, filed under the tally's labels.
const label = new Map(read("labels.tsv").trim().split("\n").filter(Boolean).map((l) => l.split("\t")));
const theirs = new Map();
const daily = JSON.parse(read("daily.json"));
for (const day of daily.daily ?? []) {
    for (const m of day.modelBreakdowns ?? []) {
        const key = label.get(m.modelName) ?? `? ${m.modelName}`;
        const t = theirs.get(key) ?? { input: 0n, output: 0n, cacheCreation: 0n, cacheRead: 0n, cost: 0 };
        t.input += BigInt(m.inputTokens);
        t.output += BigInt(m.outputTokens);
        t.cacheCreation += BigInt(m.cacheCreationTokens);
        t.cacheRead += BigInt(m.cacheReadTokens);
        t.cost += m.cost;
        theirs.set(key, t);
    }
}

const keys = [...new Set([...ours.keys(), ...theirs.keys()])].sort();
const pad = (s, n) => String(s).padStart(n);
console.log(`${"model".padEnd(14)}${pad("input", 12)}${pad("output", 14)}${pad("cache write", 16)}${pad("cache read", 18)}` +
            `${pad("tally $", 14)}${pad("ccusage $", 14)}  tokens`);
let bad = 0;
for (const k of keys) {
    const o = ours.get(k), t = theirs.get(k);
    const same = o && t && o.input === t.input && o.output === t.output && o.cacheCreation === t.cacheCreation &&
                 o.cacheRead === t.cacheRead;
    if (!same) ++bad;
    for (const [who, x] of [["tally", o], ["ccusage", t]]) {
        if (!x) {
            console.log(`${k.padEnd(14)} (${who}: none)`);
            continue;
        }
        console.log(`${(who === "tally" ? k : "").padEnd(14)}${pad(x.input, 12)}${pad(x.output, 14)}` +
                    `${pad(x.cacheCreation, 16)}${pad(x.cacheRead, 18)}${pad(who === "tally" ? x.cost.toFixed(2) : "", 14)}` +
                    `${pad(who === "ccusage" ? x.cost.toFixed(2) : "", 14)}  ${who}${who === "ccusage" ? (same ? "  equal" : "  DIFFERENT") : ""}`);
    }
}

// /usr/bin/time -v figures.
const figures = (f) => {
    const t = read(f);
    const get = (re) => (t.match(re) ?? [])[1];
    // h:mm:ss or m:ss.ss
    const [sec, min, hours] = (get(/Elapsed \(wall clock\) time.*: ([\d:.]+)/) ?? "0").split(":").reverse().concat([0, 0]);
    const wall = Number(sec) + Number(min) * 60 + Number(hours) * 3600;
    const cpu = Number(get(/User time \(seconds\): ([\d.]+)/)) + Number(get(/System time \(seconds\): ([\d.]+)/));
    return { wall, cpu, rss: Number(get(/Maximum resident set size \(kbytes\): (\d+)/)) / 1024 };
};
const us = figures("ours.time"), d = figures("daily.time"), b = figures("blocks.time");
console.log();
console.log(`${"".padEnd(18)}${pad("wall s", 10)}${pad("CPU s", 10)}${pad("peak MiB", 10)}${pad("wall ×", 10)}${pad("CPU ×", 10)}`);
for (const [name, f] of [["tally (one pass)", us], ["ccusage daily", d], ["ccusage blocks", b]]) {
    console.log(`${name.padEnd(18)}${pad(f.wall.toFixed(2), 10)}${pad(f.cpu.toFixed(2), 10)}${pad(f.rss.toFixed(0), 10)}` +
                `${pad((f.wall / d.wall).toFixed(2), 10)}${pad((f.cpu / d.cpu).toFixed(2), 10)}`);
}
console.log("(× : against ccusage daily)");
if (bad > 0) {
    console.error(`\nTOKEN TOTALS DIFFER for ${bad} model(s): the tally and ccusage disagree on this corpus.` +
                  `\n(Known and kept: a message id repeated under another request id, or with and without one, ` +
                  `counts twice in ccusage and once here; ccusage leaves out "<synthetic>" replies. ` +
                  `The generated corpus holds neither.)`);
    process.exit(1);
}
console.log("\ntoken totals per model: equal");
EOF
echo "load average before: $load_before, after: $load_after"
