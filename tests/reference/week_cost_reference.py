#!/usr/bin/env python3
"""An independent reckoning of the seven-day cost of Claude Code transcripts.

Written apart from the C++ tally, straight from the rules, to check it:
every *.jsonl file below PROJECTS (six folder levels deep at most, links
skipped, files last written before the kept hour skipped) is read up to its
last line feed; each line holding "usage" prices one message at list prices;
a message id keeps the highest price seen, with the time and model of the
line that first priced it.

    week_cost_reference.py PROJECTS RESET_MS NOW_MS

prints one JSON object: the 7-day and 24-hour costs, the cost per model
label, the token sums of the priced messages within the window, and how
many messages were priced.
"""
import json
import os
import re
import sys

WEEK = 604_800_000
HOUR = 3_600_000
DAY = 86_400_000
U64_MAX = 2**64 - 1

# key: (input, output, cache read, 5-minute cache write, 1-hour cache write), tier
PRICES = {
    "opus-5-5": ((4, 20, 0.2, 5, 8), None),
    "sonnet-5-5": ((2, 10, 0.2, 2.5, 4), None),
    "haiku-5-5": ((0.1, 0.5, 0.01, 0.125, 0.2), (100_000, (0.5, 2.5, 0.05, 0.625, 1))),
    "fable-5-1": ((10, 50, 0.25, 12.5, 20), None),
    "fable-5": ((10, 50, 1, 12.5, 20), None),
    "opus-5": ((5, 25, 0.5, 6.25, 10), None),
    "sonnet-5": ((2, 10, 0.2, 2.5, 4), None),
    "opus-4-8": ((5, 25, 0.5, 6.25, 10), None),
    "opus-4-7": ((5, 25, 0.5, 6.25, 10), None),
    "opus-4-6": ((5, 25, 0.5, 6.25, 10), None),
    "sonnet-4-6": ((3, 15, 0.3, 3.75, 6), None),
    "opus-4-5": ((5, 25, 0.5, 6.25, 10), None),
    "sonnet-4-5": ((3, 15, 0.3, 3.75, 6), None),
    "haiku-4-5": ((1, 5, 0.1, 1.25, 2), None),
    "opus-4-1": ((15, 75, 1.5, 18.75, 30), None),
    "opus-4": ((15, 75, 1.5, 18.75, 30), None),
    "sonnet-4": ((3, 15, 0.3, 3.75, 6), None),
    "sonnet-3-7": ((3, 15, 0.3, 3.75, 6), None),
    "haiku-3-5": ((0.8, 4, 0.08, 1, 1.6), None),
    "opus-3": ((15, 75, 1.5, 18.75, 30), None),
    "haiku-3": ((0.25, 1.25, 0.03, 0.3, 0.5), None),
}
FALLBACK = (3, 15, 0.3, 3.75, 6)

LETTERS = re.compile(r"[a-z]+")
DIGITS = re.compile(r"[0-9]+")


def model_key(model):
    text = model.strip()
    text = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)
    while text.endswith("]"):
        cut = text.rfind("[")
        if cut < 0:
            return None
        text = text[:cut].rstrip()
        if not text:
            return None
    if not text.startswith("claude-"):
        return None
    parts = text[len("claude-"):].split("-")
    if len(parts[-1]) == 8 and DIGITS.fullmatch(parts[-1]):
        parts = parts[:-1]
    def shape(p):
        if LETTERS.fullmatch(p):
            return "L"
        if DIGITS.fullmatch(p):
            return "D"
        return "?"
    shapes = "".join(shape(p) for p in parts)
    minor = None
    if shapes == "LDD":
        family, major, minor = parts
    elif shapes == "DDL":
        major, minor, family = parts
    elif shapes == "LD":
        family, major = parts
    elif shapes == "DL":
        major, family = parts
    else:
        return None
    key = family + "-" + major
    if minor is not None and minor != "0":
        key += "-" + minor
    return key


def model_label(model):
    key = model_key(model)
    if key is None:
        return "Other"
    family, rest = key.split("-", 1)
    return family[0].upper() + family[1:] + " " + rest.replace("-", ".")


def price(model, counts):
    inp, out, read, create, one_hour = counts
    key = model_key(model)
    prices = FALLBACK
    if key in PRICES:
        prices, tier = PRICES[key]
        if tier is not None and inp + read + create > tier[0]:
            prices = tier[1]
    one_hour = min(one_hour, create)
    total = float(out) * prices[1]
    total += float(inp) * prices[0]
    total += float(read) * prices[2]
    total += float(create - one_hour) * prices[3]
    total += float(one_hour) * prices[4]
    return total / 1_000_000


STAMP = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))")


def days_from_civil(y, m, d):
    y -= m <= 2
    era = (y if y >= 0 else y - 399) // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def stamp_ms(text):
    m = STAMP.fullmatch(text)
    if not m:
        return None
    y, mo, d, h, mi, s = (int(m.group(i)) for i in range(1, 7))
    frac = (m.group(7) or "") + "000"
    ms = (days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000 + int(frac[:3])
    if m.group(9):
        offset = (int(m.group(10)) * 60 + int(m.group(11))) * 60_000
        ms = ms - offset if m.group(9) == "+" else ms + offset
    return ms if ms >= 0 else None


def count(value):
    if isinstance(value, bool) or not isinstance(value, int):
        return 0
    return value if 0 <= value <= U64_MAX else 0


def transcripts(folder, depth, out):
    if depth >= 7:
        return
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for e in entries:
        if e.is_symlink():
            continue
        if e.is_dir(follow_symlinks=False):
            transcripts(e.path, depth + 1, out)
        elif e.is_file(follow_symlinks=False) and os.path.splitext(e.name)[1] == ".jsonl":
            out.append(e.path)


def main():
    projects, reset, now = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    start = max(reset - WEEK, 0)
    keep = max(reset - WEEK - HOUR, 0)
    files = []
    transcripts(projects, 0, files)
    priced = {}  # id -> [time, cost, label, counts]
    for path in files:
        if os.stat(path, follow_symlinks=False).st_mtime_ns // 1_000_000 < keep:
            continue
        with open(path, "rb") as f:
            data = f.read()
        end = data.rfind(b"\n")
        if end < 0:
            continue
        for raw in data[:end].split(b"\n"):
            if b'"usage"' not in raw:
                continue
            try:
                line = json.loads(raw.decode("utf-8"))
            except ValueError:
                continue
            if not isinstance(line, dict):
                continue
            message = line.get("message")
            if not isinstance(message, dict) or "usage" not in message:
                continue
            stamp = line.get("timestamp")
            when = stamp_ms(stamp) if isinstance(stamp, str) else None
            if when is None or when < keep:
                continue
            ident = message["id"] if "id" in message else line.get("uuid")
            if not isinstance(ident, str):
                continue
            model = message.get("model")
            model = model if isinstance(model, str) else ""
            usage = message["usage"]
            counts = (0, 0, 0, 0, 0)
            if isinstance(usage, dict):
                create = count(usage.get("cache_creation_input_tokens"))
                one_hour = 0
                if isinstance(usage.get("cache_creation"), dict):
                    one_hour = min(count(usage["cache_creation"].get("ephemeral_1h_input_tokens")), create)
                counts = (count(usage.get("input_tokens")), count(usage.get("output_tokens")),
                          count(usage.get("cache_read_input_tokens")), create, one_hour)
            cost = price(model, counts)
            if ident not in priced:
                priced[ident] = [when, cost, model_label(model), counts]
            elif cost > priced[ident][1]:
                priced[ident][1] = cost
                priced[ident][3] = counts
    day_cut = max(start, now - DAY)
    week = day = 0.0
    by_model = {}
    tokens = [0, 0, 0, 0, 0]
    in_window = 0
    for when, cost, label, counts in priced.values():
        if when < start:
            continue
        in_window += 1
        week += cost
        if when >= day_cut:
            day += cost
        by_model[label] = by_model.get(label, 0.0) + cost
        tokens = [a + b for a, b in zip(tokens, counts)]
    print(json.dumps({
        "cost_7d_usd": week,
        "cost_24h_usd": day,
        "by_model": by_model,
        "tokens": dict(zip(["input", "output", "cache_read", "cache_creation", "cache_creation_1h"], tokens)),
        "messages": in_window,
        "priced": len(priced),
    }))


if __name__ == "__main__":
    main()
