#!/bin/sh
# Stands in for pwsh: obeys the "#fake:" lines of the script it is given
# (-File is the sixth argument), in order.
ps1="$6"
# Stuck inside the app, as a probe of an app that waits in a dialog is.
[ -e ./pwsh-hang ] && exec sleep 60
grep '^#fake:' "$ps1" | {
  status=0
  while IFS= read -r line; do
    d=${line#\#fake:}
    case "$d" in
      copy) cp "$ps1" ./received.ps1; printf '%s\n' "$0" "$@" > ./received.args ;;
      modes) stat -c '%a' "$ps1" "$(dirname "$ps1")" ;;
      echo\ *) printf '%s\n' "${d#echo }" ;;
      err\ *) printf '%s' "${d#err }" >&2 ;;
      out\ *) head -c "${d#out }" /dev/zero | tr '\0' 'x' ;;
      sleep\ *) sleep "${d#sleep }" ;;
      # hold SECONDS FILE: notes its own pid and its sleeper's in ./FILE (whole
      # once it exists), then waits.
      hold\ *) n=${d#hold }; f=${n#* }; n=${n%% *}; sleep "$n" &
                printf '%s\n' $$ $! > "./$f.part"; mv "./$f.part" "./$f"; wait $! ;;
      window\ *) wp=$(sed -n "s/.*WriteAllText('\([^']*\)'.*/\1/p" "$ps1")
                 printf '%s' "${d#window }" > "$wp" ;;
      pids\ *) pp=$(sed -n "s/.*Set-Content -LiteralPath '\([^']*\)'.*/\1/p" "$ps1")
               printf '%s\r\n' "${d#pids }" > "$pp" ;;
      run\ *) sh -c "${d#run }" </dev/null || { status=$?; break; } ;;
      spawn\ *) sh -c "${d#spawn }" </dev/null >/dev/null 2>&1 &
                echo $! > ./spawned.pid ;;
      exit\ *) status=${d#exit }; break ;;
    esac
  done
  exit "$status"
}
