#!/usr/bin/env bash
# Lays out a demo drive the way a maker does, with cvn-drive assemble, and a
# sandbox home folder:
#   <root>/maker/Start.app                        the launcher as built
#   <root>/maker/cvn.ini                          its settings
#   <root>/maker/apps/Corvane.app                 a stand-in main application
#   <root>/maker/agent/MountWatch.app             a stand-in agent
#   <root>/maker/agent/com.yourcompany.MountWatch.plist
#   <root>/drive                                  what assemble lays out from them
#   <root>/home                                   the home folder the launcher is given
# The stand-ins are tools/fakeapp: Corvane writes its ready flag after a
# moment and ends a little later; the agent ends on its own after a while.
set -euo pipefail
build=${1:?build folder}
root=${2:?demo folder}

rm -rf "$root"
maker="$root/maker"
mkdir -p "$maker/apps" "$maker/agent" "$root/drive" "$root/home"
cp -a "$build/Start.app" "$maker/Start.app"
cp "$maker/Start.app/Contents/Resources/cvn.ini" "$maker/cvn.ini"

plist() {  # identifier executable
  cat <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>$2</string>
	<key>CFBundleIdentifier</key>
	<string>$1</string>
	<key>CFBundleName</key>
	<string>$2</string>
</dict>
</plist>
PLIST
}

app() {  # folder name identifier conf
  local dir="$maker/$1/$2.app"
  mkdir -p "$dir/Contents/MacOS" "$dir/Contents/Resources"
  cp "$build/fakeapp" "$dir/Contents/MacOS/$2"
  plist "$3" "$2" >"$dir/Contents/Info.plist"
  printf '%s\n' "$4" >"$dir/Contents/Resources/fakeapp.conf"
}

app apps Corvane 2.corvane.orl.quill.app "create_file=$root/home/.corvane/appRunning~
create_after_ms=2500
exit_after_ms=6000"
app agent MountWatch com.yourcompany.MountWatch "exit_after_ms=8000"

cat >"$maker/agent/com.yourcompany.MountWatch.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.yourcompany.MountWatch</string>
	<key>MountWatchVersion</key>
	<string>1.0.0</string>
	<key>Program</key>
	<string>/Users/quill/Library/MountWatch/MountWatch.app/Contents/MacOS/MountWatch</string>
	<key>RunAtLoad</key>
	<true/>
	<key>StandardErrorPath</key>
	<string>/Users/quill/Library/Logs/MountWatch.err.log</string>
	<key>StandardOutPath</key>
	<string>/Users/quill/Library/Logs/MountWatch.out.log</string>
</dict>
</plist>
PLIST

# The drive as a maker ships it, checked; the whole report is kept.
if ! "$build/cvn-drive" assemble --any-target --from "$maker" --to "$root/drive" >"$root/assemble.txt" 2>&1; then
  cat "$root/assemble.txt" >&2
  exit 1
fi
echo "   drive laid out by cvn-drive assemble: $(tail -n 1 "$root/assemble.txt") (report: $root/assemble.txt)"
