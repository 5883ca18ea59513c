# Tallyhand's hook for Claude Code on Windows (Windows PowerShell 5.1 or later).
#
# The same contract as tallyhand-hook.sh: one spool file per hook event in
# <data>\spool, the hook input wrapped without being parsed, written under a
# temporary name and renamed to its .json name, because Tallyhand reads every
# .json file the moment it appears. For PermissionRequest it also writes a
# permission request into <data>\perms, waits for
# <data>\perm-answers\<id>.json and prints Claude Code's decision; on "defer",
# on timeout, or when Claude Code has gone away it prints nothing, so Claude
# Code asks in the terminal as usual.
#
# The script lives in <data>\hooks; the data folder is found from its own path.
# Every exit is 0: a failing hook must never stand in Claude Code's way.

$ErrorActionPreference = 'Stop'
$utf8 = New-Object System.Text.UTF8Encoding($false)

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
    $spool = Join-Path $data 'spool'
    [void][System.IO.Directory]::CreateDirectory($spool)
    $extra = if ($claudePid) { '{"claudePid":' + $claudePid + '}' } else { '{}' }
    $envelope = '{"v":1,"receivedAt":' + $now + ',"extra":' + $extra + ',"payload":' + $payload + "}`n"
    $tmp = Join-Path $spool ".$name.tmp"
    [System.IO.File]::WriteAllText($tmp, $envelope, $utf8)
    Move-Item -LiteralPath $tmp -Destination (Join-Path $spool "$name.json") -Force

    if ($payload -notmatch '"hook_event_name"\s*:\s*"PermissionRequest"') { exit 0 }

    $hookInput = $payload | ConvertFrom-Json
    $request = [ordered]@{}
    if ($hookInput.session_id -is [string]) { $request.session_id = $hookInput.session_id }
    if ($hookInput.cwd -is [string]) { $request.cwd = $hookInput.cwd }
    if ($hookInput.tool_name -is [string]) { $request.tool_name = $hookInput.tool_name }
    if ($null -ne $hookInput.tool_input) {
        # The request file holds the tool input as a JSON string of that JSON.
        $request.tool_input = ConvertTo-Json -InputObject $hookInput.tool_input -Compress -Depth 100
    }

    $permId = "perm-$name"
    $perms = Join-Path $data 'perms'
    [void][System.IO.Directory]::CreateDirectory($perms)
    $requestPath = Join-Path $perms "$permId.json"
    $ptmp = Join-Path $perms ".$permId.tmp"
    [System.IO.File]::WriteAllText($ptmp, (ConvertTo-Json -InputObject $request -Compress), $utf8)
    Move-Item -LiteralPath $ptmp -Destination $requestPath -Force

    # Claude Code gives this hook 90 s; stop waiting at 85 s.
    $answer = Join-Path (Join-Path $data 'perm-answers') "$permId.json"
    $deadline = [DateTime]::UtcNow.AddSeconds(85)
    while (-not (Test-Path -LiteralPath $answer)) {
        $gone = $claudePid -and -not (Get-Process -Id $claudePid -ErrorAction SilentlyContinue)
        if ([DateTime]::UtcNow -ge $deadline -or $gone) {
            # Nobody will read a decision any more; leave no prompt behind.
            Remove-Item -LiteralPath $requestPath -Force -ErrorAction SilentlyContinue
            exit 0
        }
        Start-Sleep -Milliseconds 200
    }
    $decision = [System.IO.File]::ReadAllText($answer, $utf8) | ConvertFrom-Json
    Remove-Item -LiteralPath $answer -Force -ErrorAction SilentlyContinue

    $behavior = [ordered]@{}
    if ($decision.decision -eq 'allow') {
        $behavior.behavior = 'allow'
    } elseif ($decision.decision -eq 'deny') {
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
