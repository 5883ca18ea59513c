# Tallyhand's hook for Claude Code on Windows (Windows PowerShell 5.1 or later).
#
# The same contract as tallyhand-hook.sh: one spool file per hook event in
# <data>\spool, the hook input wrapped without being parsed, written under a
# temporary name and renamed to its .json name, because Tallyhand reads every
# .json file the moment it appears. An input too large for the spool file has
# its long texts cut (and named in the envelope's extra "cut") so the event
# is kept.
#
# For PermissionRequest, when a running Tallyhand holds its mark
# (<data>\running.lock, locked for the program's whole run), the script also
# writes a permission request into <data>\perms, waits for
# <data>\perm-answers\<id>.json until 85 s after it started and prints Claude
# Code's decision. Decision files count only when the user owns them and the
# answer folder. Without a running Tallyhand, on "defer", on timeout, or when
# Claude Code has gone away it prints nothing, so Claude Code asks in the
# terminal as usual; every way out removes the request.
#
# The script lives in <data>\hooks; the data folder is found from its own path.
# Every exit is 0: a failing hook must never stand in Claude Code's way.

$ErrorActionPreference = 'Stop'
# Claude Code gives this hook 90 s; the wait ends 85 s after the start, by the clock.
$clock = [System.Diagnostics.Stopwatch]::StartNew()
$utf8 = New-Object System.Text.UTF8Encoding($false)
$spoolCap = 1048576
$requestPath = $null

function Write-Whole([string]$dir, [string]$name, [string]$text) {
    [void][System.IO.Directory]::CreateDirectory($dir)
    $tmp = Join-Path $dir ".$name.tmp"
    [System.IO.File]::WriteAllText($tmp, $text, $utf8)
    Move-Item -LiteralPath $tmp -Destination (Join-Path $dir $name) -Force
}

# A running Tallyhand holds a lock on the first byte of its mark; a lock that
# cannot be had means it is there. No mark, or a free one: nobody would answer.
function Test-TallyhandRunning([string]$mark) {
    if (-not [System.IO.File]::Exists($mark)) { return $false }
    try {
        $fs = [System.IO.File]::Open($mark, 'Open', 'Read', 'ReadWrite, Delete')
    } catch { return $true }
    try {
        try { $fs.Lock(0, 1) } catch [System.IO.IOException] { return $true }
        $fs.Unlock(0, 1)
        return $false
    } finally { $fs.Dispose() }
}

function Test-OwnedByMe([string]$path) {
    $me = [System.Security.Principal.WindowsIdentity]::GetCurrent().User
    $item = Get-Item -LiteralPath $path -Force
    if ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) { return $false }
    $owner = $item.GetAccessControl().GetOwner([System.Security.Principal.SecurityIdentifier])
    return $owner -eq $me
}

# The envelope of an input too large for the spool file: the long texts are
# cut just enough (each cut one ends with "…" and is named in extra "cut").
function Get-FittedEnvelope([string]$head, [string]$extra, [string]$payload) {
    Add-Type -AssemblyName System.Web.Extensions
    $json = New-Object System.Web.Script.Serialization.JavaScriptSerializer
    $json.MaxJsonLength = [int]::MaxValue
    $hook = $json.DeserializeObject($payload)
    if ($hook -isnot [System.Collections.Generic.Dictionary[string, object]]) { return $null }
    $texts = [ordered]@{}
    foreach ($key in @('prompt', 'last_assistant_message', 'tool_input')) {
        if ($hook.ContainsKey($key) -and $null -ne $hook[$key]) {
            $texts[$key] = if ($hook[$key] -is [string]) { $hook[$key] } else { $json.Serialize($hook[$key]) }
        }
    }
    $limit = 0
    foreach ($t in $texts.Values) { if ($t.Length -gt $limit) { $limit = $t.Length } }
    while ($limit -gt 0) {
        $limit = [int]($limit * 0.8)
        $cut = @()
        foreach ($key in $texts.Keys) {
            if ($texts[$key].Length -gt $limit) {
                $end = $limit
                if ($end -gt 0 -and [char]::IsHighSurrogate($texts[$key][$end - 1])) { $end-- }
                $hook[$key] = $texts[$key].Substring(0, $end) + [char]0x2026
                $cut += $key
            }
        }
        $marks = if ($cut.Count) { ',"cut":' + $json.Serialize($cut) } else { '' }
        $extraText = if ($extra -eq '{}') { '{' + $marks.TrimStart(',') + '}' } else { $extra.TrimEnd('}') + $marks + '}' }
        $envelope = $head + '"extra":' + $extraText + ',"payload":' + $json.Serialize($hook) + "}`n"
        if ($utf8.GetByteCount($envelope) -le $spoolCap) { return $envelope }
    }
    return $null
}

try {
    $here = Split-Path -Parent $PSCommandPath
    $data = Split-Path -Parent $here

    $stdin = New-Object System.IO.StreamReader([Console]::OpenStandardInput(), $utf8)
    $payload = $stdin.ReadToEnd().Trim()
    if (-not $payload) { exit 0 }

    # The Claude Code process: the nearest ancestor whose image name is Claude
    # Code's. Only such a process is named, because Tallyhand marks a session
    # dead once the process it was given is gone or is something else.
    $claudePid = $null
    $procId = $PID
    for ($hop = 0; $hop -lt 8 -and $procId -gt 0; $hop++) {
        $proc = Get-CimInstance Win32_Process -Filter "ProcessId = $procId" -ErrorAction SilentlyContinue
        if (-not $proc) { break }
        if ($hop -gt 0) {
            $image = $proc.Name.ToLowerInvariant()
            if ($image.EndsWith('.exe')) { $image = $image.Substring(0, $image.Length - 4) }
            if ($image -eq 'claude' -or $image -eq 'node' -or $image -eq 'bun') { $claudePid = [uint32]$procId; break }
        }
        $procId = [int]$proc.ParentProcessId
    }

    $now = [DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds()
    $name = "$now-$PID"
    $extra = if ($claudePid) { '{"claudePid":' + $claudePid + '}' } else { '{}' }
    $head = '{"v":1,"receivedAt":' + $now + ','
    $envelope = $head + '"extra":' + $extra + ',"payload":' + $payload + "}`n"
    if ($utf8.GetByteCount($envelope) -gt $spoolCap) {
        try {
            $fitted = Get-FittedEnvelope $head $extra $payload
            if ($fitted) { $envelope = $fitted }
        } catch { }
    }
    Write-Whole (Join-Path $data 'spool') "$name.json" $envelope

    if ($payload -notmatch '"hook_event_name"\s*:\s*"PermissionRequest"') { exit 0 }
    if (-not (Test-TallyhandRunning (Join-Path $data 'running.lock'))) { exit 0 }

    # Decisions count only from an answer folder of the user's own.
    $answers = Join-Path $data 'perm-answers'
    [void][System.IO.Directory]::CreateDirectory($answers)
    if (-not (Test-OwnedByMe $answers)) { exit 0 }

    $hookInput = $payload | ConvertFrom-Json
    $request = [ordered]@{}
    if ($hookInput.session_id -is [string]) { $request.session_id = $hookInput.session_id }
    if ($hookInput.cwd -is [string]) { $request.cwd = $hookInput.cwd }
    if ($hookInput.tool_name -is [string]) { $request.tool_name = $hookInput.tool_name }
    if ($hookInput.agent_id -is [string]) { $request.agent_id = $hookInput.agent_id }
    if ($null -ne $hookInput.tool_input) {
        # The request file holds the tool input as a JSON string of that JSON.
        $request.tool_input = ConvertTo-Json -InputObject $hookInput.tool_input -Compress -Depth 100
    }

    $permId = "perm-$name"
    $perms = Join-Path $data 'perms'
    $answer = Join-Path $answers "$permId.json"
    $watcher = New-Object System.IO.FileSystemWatcher($answers, "$permId.json")
    try {
        $requestPath = Join-Path $perms "$permId.json"
        Write-Whole $perms "$permId.json" (ConvertTo-Json -InputObject $request -Compress)

        $decision = $null
        while ($true) {
            if ([System.IO.File]::Exists($answer)) {
                if (-not (Test-OwnedByMe $answer)) {
                    # Not the user's: not acted on; the real decision may still come.
                } else {
                    $text = [System.IO.File]::ReadAllText($answer, $utf8)
                    Remove-Item -LiteralPath $answer -Force -ErrorAction SilentlyContinue
                    try { $decision = $text | ConvertFrom-Json } catch { $decision = $null }
                    break
                }
            }
            $left = 85000 - $clock.ElapsedMilliseconds
            if ($left -le 0) { break }
            if ($claudePid -and -not (Get-Process -Id $claudePid -ErrorAction SilentlyContinue)) { break }
            if (-not (Test-TallyhandRunning (Join-Path $data 'running.lock'))) { break }
            [void]$watcher.WaitForChanged([System.IO.WatcherChangeTypes]'Created, Renamed, Changed', [int][Math]::Min($left, 1000))
        }
    } finally {
        # Every way out leaves no request behind.
        $watcher.Dispose()
        Remove-Item -LiteralPath $requestPath -Force -ErrorAction SilentlyContinue
    }

    $behavior = [ordered]@{}
    if ($null -eq $decision -or $decision -isnot [System.Management.Automation.PSCustomObject]) {
        exit 0
    } elseif ($decision.decision -ceq 'allow') {
        $behavior.behavior = 'allow'
    } elseif ($decision.decision -ceq 'deny') {
        $behavior.behavior = 'deny'
        $behavior.message = if ($decision.reason -is [string] -and $decision.reason) { $decision.reason } else { 'Denied in Tallyhand.' }
    } else {
        exit 0
    }
    $out = [ordered]@{ hookSpecificOutput = [ordered]@{ hookEventName = 'PermissionRequest'; decision = $behavior } }
    $stdout = New-Object System.IO.StreamWriter([Console]::OpenStandardOutput(), $utf8)
    $stdout.WriteLine((ConvertTo-Json -InputObject $out -Compress -Depth 5))
    $stdout.Flush()
} catch {
    # Fall through to a quiet exit.
}
exit 0
