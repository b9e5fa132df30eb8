# shellcheck shell=bash
# Sourced by the scripts that run as root (test, demo): whatever they build
# in the checkout is built as the account that owns the checkout (the user
# who called sudo, on a clone of their own), so that the user can still
# build, clean and remove it afterwards. On a checkout owned by root the
# commands simply run as root.
#
#   owner_run CMD...     runs CMD as the checkout's owner
#   owner_take PATH...   gives PATH (recursively) back to the owner, for
#                        what an earlier run as root left there

# The scripts run as root: tools come from the system's directories only.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

checkout_uid=$(stat -c %u .)
checkout_gid=$(stat -c %g .)

owner_run() {
  if [ "$checkout_uid" -eq 0 ]; then
    "$@"
    return
  fi
  local name home groups=--init-groups
  name=$(getent passwd "$checkout_uid" | cut -d: -f1) || true
  home=$(getent passwd "$checkout_uid" | cut -d: -f6) || true
  [ -n "$name" ] || groups=--clear-groups
  setpriv --reuid="$checkout_uid" --regid="$checkout_gid" "$groups" \
    env HOME="${home:-/nonexistent}" USER="${name:-$checkout_uid}" LOGNAME="${name:-$checkout_uid}" "$@"
}

owner_take() {
  [ "$checkout_uid" -eq 0 ] && return 0
  local path
  for path in "$@"; do
    [ -e "$path" ] || continue
    # Only what is not the owner's yet; links themselves, never their targets.
    find "$path" \( ! -uid "$checkout_uid" -o ! -gid "$checkout_gid" \) \
      -exec chown -h "$checkout_uid:$checkout_gid" {} +
  done
}
