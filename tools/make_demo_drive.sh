#!/usr/bin/env bash
# Lays out a demo drive and a sandbox home folder:
#   <root>/drive/Start.app                       the launcher as built
#   <root>/drive/Start.app/Contents/Resources/Corvane.app     a stand-in main application
#   <root>/drive/Start.app/Contents/Resources/MountWatch.app  a stand-in agent
#   <root>/drive/Start.app/Contents/Resources/com.yourcompany.MountWatch.plist
#   <root>/home                                  the home folder the launcher is given
# The stand-ins are tools/fakeapp: Corvane writes its ready flag after a
# moment and ends a little later; the agent ends on its own after a while.
set -euo pipefail
build=${1:?build folder}
root=${2:?demo folder}

rm -rf "$root"
mkdir -p "$root/drive" "$root/home"
cp -a "$build/Start.app" "$root/drive/Start.app"
res="$root/drive/Start.app/Contents/Resources"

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

app() {  # name identifier conf
  local dir="$res/$1.app"
  mkdir -p "$dir/Contents/MacOS" "$dir/Contents/Resources"
  cp "$build/fakeapp" "$dir/Contents/MacOS/$1"
  plist "$2" "$1" >"$dir/Contents/Info.plist"
  printf '%s\n' "$3" >"$dir/Contents/Resources/fakeapp.conf"
}

app Corvane 2.corvane.orl.quill.app "create_file=$root/home/.corvane/appRunning~
create_after_ms=2500
exit_after_ms=6000"
app MountWatch com.yourcompany.MountWatch "exit_after_ms=8000"

cat >"$res/com.yourcompany.MountWatch.plist" <<'PLIST'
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
