#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages.
# Safe to run again: the package manager is skipped when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libavfilter-dev libavutil-dev libswscale-dev libswresample-dev
  libx264-dev
  libcurl4-openssl-dev libssl-dev openssl
  libjpeg-dev zlib1g-dev libfreetype-dev libfontconfig-dev fonts-liberation2 libjsoncpp-dev
  libboost-dev librapidxml-dev
  ffmpeg graphviz python3 python3-jsonschema python3-pyftpdlib ca-certificates libxml2-utils curl iproute2
  libzvbi-dev libavdevice-dev
  clang-14 libclang-rt-14-dev lld-14
  nginx libnginx-mod-rtmp chromium
  qtbase5-dev qt5-image-formats-plugins libsecret-1-dev gnome-keyring dbus-daemon xvfb xauth imagemagick xdotool
  libpulse-dev pulseaudio pulseaudio-utils
)

# One query for every package: a query per package costs seconds per run.
installed=$'\n'$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)$'\n'
missing=()
for p in "${PACKAGES[@]}"; do
  if [[ "$installed" != *$'\n'"$p install ok installed"$'\n'* ]]; then
    missing+=("$p")
  fi
done

install_node_peers() {
  # Test peers and box readers that Debian does not package, from the npm
  # registry at fixed versions (a test that misses one names this command).
  local want=(s3rver@3.7.1 mp4box@2.4.1 codem-isoboxer@0.3.10 mux.js@7.1.0 ws@8.23.2 shaka-player@5.2.12 playwright-core@1.66.0) need=()
  if ! command -v npm >/dev/null; then
    # The machine image brings Node.js with npm; elsewhere Debian's packages.
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  local root; root=$(npm root -g 2>/dev/null || echo /usr/local/lib/node_modules)
  for pkg in "${want[@]}"; do
    local name=${pkg%@*} version=${pkg##*@}
    if ! grep -qs "\"version\": \"$version\"" "$root/$name/package.json"; then need+=("$pkg"); fi
  done
  if [ ${#need[@]} -gt 0 ]; then
    echo "install-deps: npm install -g ${need[*]}"
    npm install -g --no-audit --no-fund "${need[@]}" >/dev/null
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  install_node_peers
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_node_peers
