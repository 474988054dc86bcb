# Installs the Debian packages the build needs when any is missing.
# Sourced by the run and test scripts.
ember_packages=(g++ clang libclang-rt-14-dev cmake make pkg-config libgtest-dev libbenchmark-dev zlib1g-dev libsqlite3-dev
  qt6-base-dev libavformat-dev libavutil-dev libcurl4-openssl-dev ffmpeg
  qt6-multimedia-dev gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  xvfb xauth xdotool)

ember_install_deps() {
  local missing=()
  for p in "${ember_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
  fi
}
