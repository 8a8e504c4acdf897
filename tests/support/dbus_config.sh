# Sourced by the desktop environment and the application's end-to-end tests: a D-Bus bus
# configuration that activates nothing (its service folder is empty) and lets its clients own any
# name, call anything and monitor.
#
#   dbus_config FILE LISTEN [POLICY_LINE...]   LISTEN e.g. unix:dir=D or unix:path=P; POLICY_LINE
#                                               e.g. '<allow user="*"/>' (any user may connect)
dbus_config() {
    local file="$1" listen="$2" policy=""
    shift 2
    [ $# -gt 0 ] && policy="$(printf '    %s\n' "$@")"
    mkdir -p "$file.services" || return 1
    cat >"$file" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>$listen</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$file.services</servicedir>
  <policy context="default">
$policy
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}
