# shellcheck shell=bash
# Sourced by the scripts that add or remove accounts and groups as root
# (demo, release-key-group). The account tools give up at once, exit 1 or 10
# saying "cannot lock …", while another program holds the account files'
# lock (/etc/passwd.lock, /etc/group.lock, /etc/shadow.lock,
# /etc/gshadow.lock, /etc/.pwd.lock); where test suites make accounts at the
# same time that is the normal case, so such a failure is tried again.
# The product and the tests run the tools by the same rule (the limit, the
# note's time, what counts as the lock): platform/include/platform/
# account_tools.h, which the tests hold this file to.
#
#   account_tool [--input TEXT] TOOL [ARG...]
#       runs /usr/sbin/TOOL (TEXT on its standard input, as chpasswd wants
#       it), again while it fails for that lock alone, for up to 120 s; says
#       once on standard error when it has waited 3 s. Each run has a
#       session of its own: one that takes longer than 120 s is killed with
#       all it started (status 137), and once the tool has exited whatever
#       it left running is killed too.
#       Returns the tool's exit status; what the tool said last, on one line, is in
#       $account_tool_output.

account_lock_limit_ms=120000
account_lock_note_ms=3000
account_run_limit_ms=120000
account_tool_dir=/usr/sbin

# Wall-clock milliseconds into $account_now_ms, without a process.
account_clock() {
  local micro=${EPOCHREALTIME/[.,]/}
  account_now_ms=$((10#$micro / 1000))
}

# Only the lock: any other failure is the caller's to report. The tools say
# "cannot lock"; chpasswd goes through PAM, which says "lock busy".
account_lock_failure() {
  case $1 in 1 | 10) ;; *) return 1 ;; esac
  [[ $2 == *"cannot lock"* || $2 == *"lock busy"* ]]
}

# One run of the tool, its output in $account_tool_output. It leads a
# session of its own, under timeout (which kills that whole group at the
# limit). Its output goes to a file rather than a pipe: something it left
# holding the output keeps nothing waiting; and that group is killed once
# the tool has exited, so nothing it started outlives the run.
account_tool_run() {
  local with_input=$1 input=$2 out pid status=0 limit
  shift 2
  out=$(/usr/bin/mktemp /tmp/varko-account-tool.XXXXXX) || return 1
  printf -v limit '%d.%03d' $((account_run_limit_ms / 1000)) $((account_run_limit_ms % 1000))
  # A fixed environment; the C locale keeps the texts looked for above.
  # Started in the background, the run leads no group yet, so setsid makes
  # its session in place and the group's id is $!.
  if [ "$with_input" = 1 ]; then
    /usr/bin/setsid /usr/bin/timeout -s KILL "$limit" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      LC_ALL=C "$@" >"$out" 2>&1 <<<"$input" &
  else
    /usr/bin/setsid /usr/bin/timeout -s KILL "$limit" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      LC_ALL=C "$@" >"$out" 2>&1 </dev/null &
  fi
  pid=$!
  wait "$pid" || status=$?
  kill -KILL -- "-$pid" 2>/dev/null || :
  account_tool_output=$(<"$out")
  /usr/bin/rm -f -- "$out"
  return "$status"
}

account_tool() {
  local input="" with_input=0
  if [ "${1:-}" = --input ]; then
    input=$2 with_input=1
    shift 2
  fi
  local tool=$account_tool_dir/$1 status start noted=0 first_line
  shift
  account_clock
  start=$account_now_ms
  while :; do
    status=0
    account_tool_run "$with_input" "$input" "$tool" "$@" || status=$?
    # One line, for the callers' one-line messages.
    first_line=${account_tool_output%%$'\n'*}
    account_tool_output=${account_tool_output//$'\n'/; }
    account_lock_failure "$status" "$account_tool_output" || return "$status"
    account_clock
    if ((account_now_ms - start >= account_lock_limit_ms)); then
      account_tool_output="等待账号文件的锁超过 $((account_lock_limit_ms / 1000)) 秒，仍被另一个程序占用：$account_tool_output"
      return "$status"
    fi
    if [ "$noted" = 0 ] && ((account_now_ms - start >= account_lock_note_ms)); then
      printf '     %s 正在等待另一个程序释放账号文件的锁（最多 %d 秒）：%s\n' "${tool##*/}" \
        "$((account_lock_limit_ms / 1000))" "$first_line" >&2
      noted=1
    fi
    /usr/bin/sleep 0.05
  done
}
