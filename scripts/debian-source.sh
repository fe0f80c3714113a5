# Sourced by the build scripts: debian_source WORK PKG=VERSION... unpacks the Debian source
# packages named, at exactly those versions, into WORK (one folder each, as dpkg-source
# leaves them, Debian's patches applied). It uses a private APT configuration whose only
# entries are the deb-src twins of the machine's own Debian entries, so the system's
# lists stay as they are.
debian_source() {
  local work=$1 found=0 f
  shift
  mkdir -p "$work/apt/parts" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -qE '^Types:.*\bdeb\b' "$f" || continue
    grep -qiE '^URIs:.*debian' "$f" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$work/apt/parts/$(basename "$f")"
    found=1
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    grep -E '^[[:space:]]*deb[[:space:]].*debian' "$f" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' \
      >>"$work/apt/parts/from-list.list" || true
  done
  [ -s "$work/apt/parts/from-list.list" ] && found=1
  [ "$found" = 1 ] || { echo "debian-source: no Debian source configured in APT" >&2; return 1; }
  local aptopts=(
    -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/apt/parts"
    -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=root"
  )
  apt-get "${aptopts[@]}" update -qq
  (cd "$work" && apt-get "${aptopts[@]}" source -qq "$@" >/dev/null)
}

# debian_version BINARY-PACKAGE: the version of that package that the configured sources
# offer (the source package of the same version is the one built).
debian_version() {
  apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -n1
}
