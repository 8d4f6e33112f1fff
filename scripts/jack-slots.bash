# scripts/jack-slots.bash: sourced by the scripts that start JACK servers of their own
# (scripts/run-plugin and the plug-in's host tests).
#
# JACK keeps one registry of at most 8 servers per /dev/shm (per machine, or per
# scripts/netns-run), and gives the slot of a server that died without unregistering (killed by
# SIGKILL, or by a harness's time-out) back only to a server of the same name and user. So these
# scripts never make up a new name per run: each takes the first free name of a small pool of
# its own, PREFIX-USER-0 .. PREFIX-USER-(JACK_SLOT_POOL - 1), and a later run that finds a dead
# server of that name takes its slot back. A name is free while nobody holds its lock file;
# the lock is held by an open descriptor of the calling script, which its children inherit, so
# it is let go when the script and the servers it started have all ended, however they ended.

# As many names as JACK's registry has places: the tests at their default parallelism
# (CTEST_JOBS=4), one of which runs two servers at once, each take names of their own, and no
# pool could keep more servers running at once than the registry takes anyway.
readonly JACK_SLOT_POOL=8
readonly JACK_REGISTRY=/dev/shm/jack-shm-registry

# Makes the folder of the pool's locks, /dev/shm/orvane-jack-UID, and sets JACK_SLOT_FOLDER to
# it. Anyone may make names in /dev/shm, and a folder of this name made by another user first
# would let that user hold or remove this user's locks: then it says so on standard error
# (lines that begin with PREFIX) and returns 1.
jack_slot_folder() {
  local prefix=$1 folder owner what
  # The locks live where JACK's registry lives, so their reach is the registry's.
  folder=/dev/shm/orvane-jack-$(id -u)
  mkdir -m 700 "$folder" 2>/dev/null || true
  # -O follows a link, so a link is refused first: its target is not this user's to vouch for.
  if [ ! -L "$folder" ] && [ -d "$folder" ] && [ -O "$folder" ]; then
    # Made by this user: only this user may enter it, whatever a mask made of it.
    chmod 700 "$folder"
    JACK_SLOT_FOLDER=$folder
    return 0
  fi
  owner=$(stat -c %U "$folder" 2>/dev/null || echo "an unknown user")
  # A user with no name on this system is told by number.
  [ "$owner" != UNKNOWN ] || owner="user $(stat -c %u "$folder")"
  if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
    echo "$prefix: $folder, where this user's JACK server names are locked, cannot be made." >&2
    return 1
  elif [ -L "$folder" ]; then
    what="a link (of $owner), not a folder"
  elif [ ! -d "$folder" ]; then
    what="a file of $owner, not a folder"
  else
    what="a folder of $owner, not of $(id -un 2>/dev/null || id -u): another user made it first"
  fi
  echo "$prefix: $folder, where this user's JACK server names are locked, is $what." >&2
  echo "$prefix: No JACK server name is taken from it. Have it removed (by $owner or root)," \
    "then try again." >&2
  return 1
}

# Sets JACK_SLOT_NAME to the first free name of the pool PREFIX (e.g. orvane-run) and keeps its
# lock; returns 1 when every name of the pool is taken (JACK_SLOT_NAME is then empty), 2 when
# the lock folder is not this user's own (jack_slot_folder has said why).
jack_slot_take() {
  local prefix=$1 user index name lock fd
  user=$(id -un 2>/dev/null || id -u)
  JACK_SLOT_NAME=""
  jack_slot_folder "$(basename "$0")" || return 2
  for ((index = 0; index < JACK_SLOT_POOL; ++index)); do
    name=$prefix-$user-$index
    lock=$JACK_SLOT_FOLDER/$name.lock
    exec {fd}>>"$lock"
    if flock -n "$fd"; then
      # A server of that name still running (from a run that did not use these locks) keeps
      # the name taken.
      if ! jack_slot_server_runs "$name"; then
        JACK_SLOT_NAME=$name
        JACK_SLOT_FD=$fd
        return 0
      fi
    fi
    exec {fd}>&-
  done
  return 1
}

# Whether a JACK server named NAME runs now.
jack_slot_server_runs() {
  jack_wait -s "$1" -c 2>/dev/null | grep -qx 'running'
}

# "PID NAME" of every server in the registry: NAME as JACK keeps it, "jack-UID:SERVER:". One
# read of the file and one awk: a loaded machine runs few programs quickly.
jack_registry_servers() {
  [ -r "$JACK_REGISTRY" ] || return 0
  # The header: magic, protocol, type, size, header length, entry length (4 bytes each); then
  # 8 servers of (pid, name) in the rest of the header's length.
  od -A n -v -t u1 "$JACK_REGISTRY" 2>/dev/null | awk '
    { for (i = 1; i <= NF; ++i) byte[n++] = $i }
    function u4(at) {
      return byte[at] + 256 * (byte[at + 1] + 256 * (byte[at + 2] + 256 * byte[at + 3]))
    }
    END {
      if (n < 24) exit
      header_length = u4(16)
      stride = int((header_length - 24) / 8)
      if (stride <= 4 || header_length > n) exit
      for (index_ = 0; index_ < 8; ++index_) {
        offset = 24 + index_ * stride
        pid = u4(offset)
        if (pid >= 2147483648) pid -= 4294967296
        if (pid == 0) continue
        name = ""
        for (at = offset + 4; at < offset + stride && byte[at] != 0; ++at)
          name = name sprintf("%c", byte[at])
        print pid, name
      }
    }'
}

# What to do when JACK answers "Too many servers already active", in the user's words: first
# what helps, then which servers are registered, which of them still run, and how to clear the
# dead ones. PREFIX is the word each line begins with.
jack_registry_advice() {
  local prefix=$1 pid name uid user server dead=0 others_dead=0 dead_names=() servers me
  echo "$prefix: JACK allows 8 servers per machine, and its registry ($JACK_REGISTRY) is full:" \
    "stop a server you do not need, or clear a dead one as below; then try again."
  servers=$(jack_registry_servers)
  if [ -z "$servers" ]; then
    echo "$prefix: (its registry lists no server that this script can read)"
    return
  fi
  me=$(id -un 2>/dev/null || id -u)
  local -A user_names=()
  echo "$prefix: the 8 places are taken by:"
  while read -r pid name; do
    [ -n "$pid" ] || continue
    # "jack-UID:SERVER:"
    uid=${name#jack-}
    uid=${uid%%:*}
    server=${name#jack-*:}
    server=${server%:}
    if [ -z "${user_names[$uid]:-}" ]; then
      user_names[$uid]=$(id -nu "$uid" 2>/dev/null || echo "$uid")
    fi
    user=${user_names[$uid]}
    if [ -e "/proc/$pid" ]; then
      echo "$prefix:   $server (user $user): running, process $pid"
    else
      echo "$prefix:   $server (user $user): dead (process $pid is gone) but still registered"
      dead=$((dead + 1))
      if [ "$user" = "$me" ]; then
        dead_names+=("$server")
      else
        others_dead=$((others_dead + 1))
      fi
    fi
  done <<<"$servers"
  if [ "$dead" -eq 0 ]; then
    echo "$prefix: all of them run: stop one you do not need, then try again."
    return
  fi
  echo "$prefix: JACK gives a dead server's place back only to a server of the same name, which"
  echo "$prefix: unregisters when it stops cleanly. To clear a dead server of yours, start one of"
  echo "$prefix: its name for a moment (it ends by itself after 3 s):"
  local cleared
  for cleared in "${dead_names[@]}"; do
    echo "$prefix:   timeout -s INT 3 jackd -n '$cleared' -d dummy"
  done
  if [ "$others_dead" -gt 0 ]; then
    echo "$prefix: Dead servers of other users only they can clear this way (or a restart of the"
    echo "$prefix: machine)."
  fi
  echo "$prefix: Then try again."
}

# Who holds each name of the pool PREFIX, one line per holder: "NAME PID COMMAND LINE". The
# holder of a lock is the process that took it (its children inherit the descriptor, so only
# the eldest counts); a name without a holder whose server runs is held by that server, as JACK's
# registry says; "NAME - -" when neither is found. Only this /dev/shm's locks count: a process
# that holds a lock of the same name in another /dev/shm (a run in a mount namespace of its own,
# as scripts/netns-run makes, with a JACK registry of its own) takes none of these names, and
# comes after them as "NAME elsewhere PID COMMAND LINE". One look through /proc for all the
# names, and builtins for each process: a loaded machine runs few programs quickly.
jack_slot_holders() {
  local prefix=$1 user uid index name pid link server_pid server id folder descriptor
  user=$(id -un 2>/dev/null || id -u)
  uid=$(id -u)
  folder=${JACK_SLOT_FOLDER:-/dev/shm/orvane-jack-$uid}
  local -A lock_names=() holders=() elsewhere=() found=() links=()
  # Each lock file here by its device and inode, which are the same from any mount namespace
  # that sees this /dev/shm; a path is not (each namespace spells its own /dev/shm alike).
  for ((index = 0; index < JACK_SLOT_POOL; ++index)); do
    name=$prefix-$user-$index
    id=$(stat -c '%d:%i' "$folder/$name.lock" 2>/dev/null) && lock_names[$id]=$name
  done
  # Every descriptor open on a file of a lock's name, then the file each one is open on.
  while read -r descriptor link; do
    links[$descriptor]=$link
  done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "*/$prefix-$user-*.lock" \
    -printf '%h/%f %l\n' 2>/dev/null)
  if [ "${#links[@]}" -gt 0 ]; then
    while read -r descriptor id; do
      pid=${descriptor#/proc/}
      pid=${pid%%/*}
      if [ -n "${lock_names[$id]:-}" ]; then
        name=${lock_names[$id]}
        [[ " ${holders[$name]:-} " == *" $pid "* ]] || holders[$name]+=" $pid"
      else
        name=${links[$descriptor]##*/}@$id
        [[ " ${elsewhere[$name]:-} " == *" $pid "* ]] || elsewhere[$name]+=" $pid"
      fi
    done < <(printf '%s\0' "${!links[@]}" | xargs -0 stat -L -c '%n %d:%i' 2>/dev/null)
  fi
  local servers
  servers=$(jack_registry_servers)
  for ((index = 0; index < JACK_SLOT_POOL; ++index)); do
    name=$prefix-$user-$index
    for pid in $(jack_slot_eldest "${holders[$name]:-}"); do
      echo "$name $pid $(jack_slot_command_line "$pid")"
      found[$name]=1
    done
    [ -n "${found[$name]:-}" ] && continue
    while read -r server_pid server; do
      if [ "$server" = "jack-$uid:$name:" ] && [ -e "/proc/$server_pid" ]; then
        echo "$name $server_pid $(jack_slot_command_line "$server_pid")"
        found[$name]=1
      fi
    done <<<"$servers"
    [ -n "${found[$name]:-}" ] || echo "$name - -"
  done
  for id in "${!elsewhere[@]}"; do
    name=${id%@*}
    name=${name%.lock}
    for pid in $(jack_slot_eldest "${elsewhere[$id]}"); do
      echo "$name elsewhere $pid $(jack_slot_command_line "$pid")"
    done
  done | sort
}

# Of the processes PIDS (a list), which hold one lock's descriptor, those whose parent is not
# among them: the ones that took it, not the children that inherited it.
jack_slot_eldest() {
  local pid
  for pid in $1; do
    jack_slot_parent_of "$pid" || continue
    [[ " $1 " == *" $JACK_SLOT_PARENT "* ]] && continue
    echo "$pid"
  done
}

# Sets JACK_SLOT_PARENT to the parent of process PID; returns 1 when the process is gone.
jack_slot_parent_of() {
  local key value
  JACK_SLOT_PARENT=""
  while read -r key value; do
    if [ "$key" = "PPid:" ]; then
      JACK_SLOT_PARENT=$value
      return 0
    fi
  done 2>/dev/null <"/proc/$1/status"
  return 1
}

# The command line of process PID, its arguments joined by spaces (line breaks in them too).
jack_slot_command_line() {
  local arguments=() joined
  mapfile -d '' -t arguments 2>/dev/null <"/proc/$1/cmdline" || true
  joined="${arguments[*]}"
  joined=${joined//$'\n'/ }
  echo "${joined%"${joined##*[! ]}"}"
}
