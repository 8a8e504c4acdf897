# Sourced by the demos from the checkout's top folder: goes on as root (through sudo when not
# root), installs what is needed and builds into BUILD (VELMORA_DEMO_BUILD, else build).
if [ "$(id -u)" -ne 0 ]; then
    exec sudo "$PWD/scripts/${0##*/}" "$@"
fi
BUILD="${VELMORA_DEMO_BUILD:-build}"
scripts/setup.sh
scripts/build.sh "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "Built into $BUILD/."
