#!/usr/bin/env bash
# `./scripts/run --demo` as a newcomer runs it, on the binaries of TREVALO_BUILD_DIR: waits for its
# banner, runs every curl command the banner prints and checks each answer, then presses Ctrl+C
# (SIGINT to the script) and checks that the gateway and the fake provider are gone, that their
# socket files and the demo folder were removed, and that nothing was written to the home or the
# working directory the demo was started with.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
: "${TREVALO_BUILD_DIR:?names the build directory whose binaries the demo runs}"
TREVALO_BUILD_DIR=$(cd "$TREVALO_BUILD_DIR" && pwd)
export TREVALO_BUILD_DIR

scratch=$(mktemp -d "${TMPDIR:-/tmp}/trevalo-demo-test.XXXXXX")
demo_pid=
children=()
# After a failure too, nothing of the demo outlives the test.
finish() {
    if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
        kill -TERM "$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
    fi
    for pid in "${children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap finish EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- the demo's output:" >&2
    cat "$scratch/output" >&2 || true
    exit 1
}

mkdir "$scratch/home" "$scratch/cwd" "$scratch/tmp"
mkfifo "$scratch/pipe"
# Job control gives the demo a process group of its own, with SIGINT not ignored, as a terminal
# would; the SIGINT below goes to the script alone.
set -m
(cd "$scratch/cwd" && HOME="$scratch/home" TMPDIR="$scratch/tmp" exec "$root/scripts/run" --demo) \
    >"$scratch/pipe" 2>&1 &
demo_pid=$!
set +m

exec {demo_out}<"$scratch/pipe"
banner=
while IFS= read -r -t 300 line <&"$demo_out"; do
    printf '%s\n' "$line" >>"$scratch/output"
    if [[ $line == "Press Ctrl+C"* ]]; then
        banner=1
        break
    fi
done
[ -n "$banner" ] || fail "no banner"
# The rest of the output (the gateway's log, the goodbye) is kept as it comes.
cat <&"$demo_out" >>"$scratch/output" &
drain_pid=$!
exec {demo_out}<&-

rest=$(sed -n 's/^  REST socket   //p' "$scratch/output")
rpc=$(sed -n 's/^  admin socket  //p' "$scratch/output")
if [ ! -S "$rest" ] || [ ! -S "$rpc" ]; then fail "the banner names no sockets"; fi
demo_dir=$(dirname "$(dirname "$(dirname "$rest")")")
[[ $demo_dir == "$scratch/tmp/"* ]] || fail "the demo folder $demo_dir is not under TMPDIR"

# The demo's own processes: its direct children (the third field of /proc/PID/stat after the
# command name is the parent's id).
names=
for stat in /proc/[0-9]*/stat; do
    { read -r entry <"$stat"; } 2>/dev/null || continue
    read -r _ parent _ <<<"${entry##*) }"
    if [ "$parent" = "$demo_pid" ]; then
        pid=${stat#/proc/}
        pid=${pid%/stat}
        children+=("$pid")
        { read -r name <"/proc/$pid/comm"; } 2>/dev/null || name=
        names+=" $name"
    fi
done
[[ $names == *nimbra_trevalo* ]] || fail "no gateway among the demo's processes:$names"
[[ $names == *fake_upstream* ]] || fail "no fake provider among the demo's processes:$names"

# Every printed command, run as pasted, and what its answer must hold.
expect() {
    case $1 in
        "# chat") echo '"content":"chunk1 chunk2 chunk3 "' ;;
        "# streamed chat"*) echo 'data: [DONE]' ;;
        "# embeddings"*) echo '"object":"embedding"' ;;
        # The speech command writes its audio into a file, which the transcription uploads: the
        # fake's three chunks of 1024 bytes, transcribed by the cheapest backend.
        "# speech"*) echo '' ;;
        "# transcription"*)
            echo '"text":"transcribed 3072 bytes of hello.mp3 with whisper-large-v3-turbo"' ;;
        *"status"*) echo '"providers":["openai","openrouter","groq","sambanova"]' ;;
        *"client keys"*) echo '"name":"demo"' ;;
        *) return 1 ;;
    esac
}
commands=0
chat_answer=
while IFS= read -r label && IFS= read -r command; do
    [[ $command == curl\ * ]] || fail "no command after '$label'"
    wanted=$(expect "$label") || fail "no check for the printed command '$label'"
    answer=$(bash -c "$command" </dev/null) || fail "'$label' failed: $answer"
    [[ $answer == *"$wanted"* ]] || fail "'$label' answered: $answer"
    if [ "$label" = "# chat" ]; then chat_answer=$answer; fi
    commands=$((commands + 1))
done < <(sed -n '/^Try it/,/^Press Ctrl+C/p' "$scratch/output" | grep -A1 '^# ' | grep -v '^--$')
[ "$commands" -eq 7 ] || fail "$commands commands printed, 7 expected"
# "auto" went where the example models file says it goes.
[[ $chat_answer == *'"provider_model":"meta-llama/llama-3.3-70b-instruct:free"'* ]] ||
    fail "auto did not pick the free model: $chat_answer"

# Ctrl+C.
kill -INT "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=
wait "$drain_pid" || true
[ "$status" -eq 0 ] || fail "the demo exited with status $status"
grep -q '^Demo stopped\.$' "$scratch/output" || fail "no goodbye"
for pid in "${children[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then fail "process $pid left running"; fi
done
if [ -e "$rest" ] || [ -e "$rpc" ]; then fail "socket files left behind"; fi
[ ! -e "$demo_dir" ] || fail "the demo folder $demo_dir was left behind"
for dir in home cwd tmp; do
    left=$(ls -A "$scratch/$dir")
    [ -z "$left" ] || fail "the demo wrote into its $dir: $left"
done
echo "demo: $commands commands answered, stopped cleanly"
