#!/usr/bin/env bash
# Says what a demo run did, from its log and the files it left.
set -uo pipefail
root=${1:?demo folder}
status=${2:?exit status}
log="$root/launcher.log"
home="$root/home"

has() { grep -qF -- "$1" "$log"; }
yes_no() { if "$@"; then echo yes; else echo no; fi; }

echo
echo "== What happened"
echo "   launcher exit status:            $status"
echo "   log lines written:               $(wc -l <"$log")"
echo "   splash shown:                    $(yes_no has 'loadImage')"
if has 'quickHop is running, auto closed' || has 'CVN2 is running, auto closed'; then
  echo "   ended early:                     an application was already running"
fi
if has 'ini file lost'; then echo "   ended early:                     the settings file is missing"; fi
echo "   agent installed in sandbox home: $(yes_no test -d "$home/Library/MountWatch/MountWatch.app")"
echo "   agent property list installed:   $(yes_no test -f "$home/Library/LaunchAgents/com.yourcompany.MountWatch.plist")"
echo "   agent's log-in entry written:    $(yes_no test -f "$home/.config/autostart/com.yourcompany.MountWatch.desktop")"
if [ -f "$root/drive/.cvnconfig/launcher.cfg" ]; then
  echo "   launch-path record on drive:     \"$(cat "$root/drive/.cvnconfig/launcher.cfg")\""
fi
echo "   main application started:        $(yes_no has 'appPath = ')"
checks=$(grep -c 'check count = ' "$log" || true)
echo "   readiness checks:                $checks"
if has 'fileExistsAtPath, path = '; then
  echo "   outcome:                         the ready flag appeared; flags deleted; launcher quit"
elif has 'cannot get response from CVN, auto closed'; then
  echo "   outcome:                         gave up waiting for the ready flag"
fi
echo "   flags left in sandbox home:      $(ls -A "$home/.corvane" 2>/dev/null | tr '\n' ' ')"
echo
echo "The whole log is in $log"
