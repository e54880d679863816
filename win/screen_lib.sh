# shellcheck shell=bash
# shellcheck disable=SC2154,SC2034 # it reads and sets the globals of the scripts that source it
# Shared by the scripts that drive the Windows app on the display of a test session: finding
# its window, reading the screen, waiting for a condition. Sourced, not run.

fail() { echo "$(basename "$0" .sh): $*" >&2; exit 1; }

need_tools() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh)"
    done
}

# The app's top-level window, once it is mapped.
window_id() {
    for _ in $(seq 1 120); do
        id=$(xdotool search --onlyvisible --name '^KavroVPN$' 2>/dev/null | head -1 || true)
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        sleep 0.5
    done
    return 1
}

# Text on the window as a reader sees it (OCR), lower case, one line per line.
screen_text() { # window-id picture language
    import -window "$1" "$2"
    tesseract "$2" - -l "$3" 2>/dev/null | tr '[:upper:]' '[:lower:]'
}

# The centre of the first word matching a pattern on the picture, as "x y" in window pixels.
word_at() { # picture language pattern
    tesseract "$1" - -l "$2" tsv 2>/dev/null |
        awk -F'\t' -v p="$3" 'NR > 1 && tolower($12) ~ p { print int($7 + $9 / 2), int($8 + $10 / 2); exit }'
}

# The centre of the whole line holding the first word matching a pattern, as "x y".
line_at() { # picture language pattern
    tesseract "$1" - -l "$2" tsv 2>/dev/null | awk -F'\t' -v p="$3" '
        NR > 1 && $12 != "" { key = $3 " " $4 " " $5
            if (!(key in left) || $7 < left[key]) left[key] = $7
            if ($7 + $9 > right[key]) right[key] = $7 + $9
            if (!found && tolower($12) ~ p) { found = key; y = int($8 + $10 / 2) } }
        END { if (found) print int((left[found] + right[found]) / 2), y }'
}

# Waits up to 20 s for a command to succeed.
eventually() {
    for _ in $(seq 1 40); do
        "$@" && return 0
        sleep 0.5
    done
    return 1
}

# The Windows path of the user's local application data, as a Unix path.
local_app_data() {
    winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')" 2>/dev/null
}

# Starts the app with a fresh data folder ($data) set to a language; sets $app and $window.
start_app() { # exe language
    rm -rf "$data"
    mkdir -p "$data"
    printf '{"locale":"%s"}\n' "$2" >"$data/settings.json"
    wine "$1" >/dev/null 2>&1 &
    app=$!
    window=$(window_id) || fail "no window titled KavroVPN within 60 s"
}

stop_app() {
    wine taskkill /f /im KavroVPN.exe >/dev/null 2>&1 || true
    wait "$app" 2>/dev/null || true
    app=
}

# kavro.exe ($bin beside it); its output goes through $cli_out, a file: a Wine helper the
# command starts on the way (explorer.exe, for one) inherits its descriptors and outlives it,
# and would hold a pipe open for ever.
cli() {
    wine "$bin/kavro.exe" "$@" >"$cli_out" 2>&1 </dev/null || true
    grep -v '^wine: ' "$cli_out" | tr -d '\r'
}
state_is() { cli status | grep -q "\"state\":\"$1\""; }

# Home, off: finds the round button by the caption under it, which invites a press, on a
# picture of the window saved as `picture`; sets $bx and $by, the button's centre.
round_button_shown() { # language picture
    local tess=eng pattern='^press$' cx cy
    if [ "$1" = ru ]; then
        tess=rus
        pattern='^(н|Н)ажмите'
    fi
    import -window "$window" "$2"
    read -r cx cy < <(line_at "$2" "$tess" "$pattern") || return 1
    bx=$cx
    by=$((cy - 170)) # the circle sits right above its caption
}

# Presses the round button on Home and waits for "on". The page may still be arranging itself
# when the caption first shows (the side column moves in beside it once the window has its
# size), so a press the tunnel does not follow is made again at the button's new place.
connect_by_round_button() { # language picture
    for attempt in 1 2 3; do
        [ "$attempt" = 1 ] || echo "the tunnel did not follow the press; pressing again" >&2
        eventually round_button_shown "$1" "$2" || return 1
        xdotool mousemove --window "$window" "$bx" "$by" click 1
        for _ in $(seq 1 10); do
            state_is off || break
            sleep 0.5
        done
        state_is off || { eventually state_is on && return 0; return 1; }
    done
    return 1
}

# What OCR reads on a picture, for a failure's message.
ocr_words() { # picture language
    tesseract "$1" - -l "$2" 2>/dev/null | tr -s '\n ' ' '
}
