# Sourced by the scripts: makes sure the Debian packages a job needs are
# present, installing them when run as root, or naming them otherwise.
tvx_ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
}

TVX_BUILD_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libpng-dev pkg-config)
TVX_FUZZ_PACKAGES=(afl++)
# The OSS-Fuzz build packs its seeds in zips.
TVX_OSSFUZZ_PACKAGES=(zip unzip)
TVX_PEER_PACKAGES=(openjph-tools)
