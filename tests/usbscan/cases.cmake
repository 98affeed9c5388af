# usbscan_case(NAME EXIT [NATIVE_ONLY | WINDOWS_ONLY] [ENV NAME=VALUE...] ARGS arg...)
# Paths are relative to the source tree, where every case runs.
set(T tests/usbscan/topologies)

# The tree and the JSON document of every topology.
foreach(topology
    examples/minimal examples/burn-station examples/two-controllers examples/failures
    ${T}/every-outcome ${T}/deep-chain ${T}/duplicate-keys ${T}/no-controllers
    ${T}/controllers-unreadable ${T}/hostile-names ${T}/hubs-unreadable ${T}/described)
  get_filename_component(stem "${topology}" NAME)
  usbscan_case(tree-${stem} 0 ARGS --topology ${topology}.json)
  usbscan_case(json-${stem} 0 ARGS --json --topology ${topology}.json)
endforeach()
# Texts beyond ASCII, and beyond the ANSI code page: usbscan.exe's manifest
# makes its code page UTF-8, so they arrive whole on Windows too.
usbscan_case(tree-unicode 0 ARGS --topology ${T}/unicode.json)
usbscan_case(json-unicode 0 ARGS --json --topology ${T}/unicode.json)

# The tree's drawing: ASCII where the locale is not UTF-8 (a Windows console
# always takes the glyphs) or when asked for, a narrow terminal's lines wrapped under their own indentation, and
# everything with -v.
usbscan_case(tree-ascii-locale 0 NATIVE_ONLY ENV LC_ALL=C ARGS --topology examples/burn-station.json)
usbscan_case(tree-ascii 0 ARGS --ascii --topology examples/two-controllers.json)
usbscan_case(tree-narrow 0 ENV COLUMNS=44 ARGS --topology examples/burn-station.json)
usbscan_case(tree-verbose 0 ARGS -v --topology examples/burn-station.json)
foreach(example minimal two-controllers failures)
  usbscan_case(tree-verbose-${example} 0 ARGS -v --topology examples/${example}.json)
endforeach()

# A station of 40 devices: one line per device at 80 columns, and -v; -vv
# tells everything.
usbscan_case(tree-station-40 0 ARGS --topology ${T}/station-40.json)
usbscan_case(tree-station-40-v 0 ARGS -v --topology ${T}/station-40.json)
usbscan_case(tree-very-verbose 0 ARGS -vv --topology examples/burn-station.json)

# What a person asks to see: every view honours the filters.
usbscan_case(filter-burning 0 ARGS --burning --topology ${T}/station-40.json)
usbscan_case(filter-hub 0 ARGS --hub 2-1.1.1 --topology ${T}/station-40.json)
usbscan_case(filter-vid-json 0 ARGS --json --vid 0403:6001 --topology ${T}/station-40.json)
usbscan_case(filter-burn-only 0 ARGS --burn-only --hub 3-1.1.1 --topology ${T}/station-40.json)
usbscan_case(filter-hub-missing 1 ARGS --hub 9-9 --topology ${T}/station-40.json)
# A Windows hub by its long key (quoted in a shell: "&" and "#") and by its
# short one: the same output.
usbscan_case(filter-hub-long-key 0 ARGS --hub "ROOT_HUB30#4&2a6d1c3b&0&0-3" --topology examples/burn-station.json)
usbscan_case(filter-hub-short-key 0 ARGS --hub re361747b-3 --topology examples/burn-station.json)
usbscan_case(bad-vid 2 ARGS --vid 5A17:C0)
# A filter prunes the lists alone: what the scan could not look at, and
# its likely cause, stay the whole scan's.
usbscan_case(filter-none-controller-path-too-long 0 ARGS --topology ${T}/controller-path-too-long.json)
usbscan_case(filter-burning-controller-path-too-long 0 ARGS --burning --topology ${T}/controller-path-too-long.json)
usbscan_case(filter-none-unopenable-before-two 0 ARGS --topology ${T}/unopenable-before-two.json)
usbscan_case(filter-vid-unopenable-before-two 0 ARGS --vid 1234 --topology ${T}/unopenable-before-two.json)
usbscan_case(filter-vid-json-unopenable-before-two 0 ARGS --json --vid 1234 --topology ${T}/unopenable-before-two.json)

# Colour, when asked for; --color beats NO_COLOR.
usbscan_case(color-always 0 ENV NO_COLOR=1 ARGS --color=always --topology examples/burn-station.json)
usbscan_case(color-never 0 ARGS --color=never --topology ${T}/every-outcome.json)

# The library's lines on standard error.
usbscan_case(log-failures 0 ARGS --log --topology examples/failures.json)
usbscan_case(log-json 0 ARGS --log --json --topology examples/minimal.json)

# --burn-only, --require and --wait: the exit codes a script acts on.
usbscan_case(burn-only 0 ARGS --burn-only --topology examples/burn-station.json)
usbscan_case(burn-only-escaped 0 ARGS --burn-only --topology ${T}/hostile-names.json)
usbscan_case(burn-only-none 1 ARGS --burn-only --topology examples/minimal.json)
usbscan_case(require-met 0 ARGS --require 2 --burn-only --topology examples/burn-station.json)
usbscan_case(require-short 1 ARGS --require 3 --topology examples/burn-station.json)
usbscan_case(require-zero 0 ARGS --require 0 --burn-only --topology examples/minimal.json)
usbscan_case(wait-met 0 ARGS --wait 2 --burn-only --topology examples/burn-station.json)
usbscan_case(wait-timeout 4 ARGS --wait 3 --timeout 0.3 --interval 40 --burn-only --topology examples/burn-station.json)
# Two burning-mode devices are attached, but one sits below a root hub that
# the map does not hold: a host cannot reach it, and it does not count.
usbscan_case(wait-once 4 ARGS --json --wait 2 --timeout 0 --topology ${T}/duplicate-keys.json)
usbscan_case(wait-no-controllers 4 ARGS --wait 1 --timeout .1 --interval 25 --topology ${T}/no-controllers.json)
# Hubs that could not be opened: "could not look" is not "no board".
usbscan_case(burn-only-hubs-unreadable 6 ARGS --burn-only --topology ${T}/hubs-unreadable.json)
usbscan_case(wait-hubs-unreadable 6 ARGS --wait 1 --timeout 0 --topology ${T}/hubs-unreadable.json)
usbscan_case(burn-only-controllers-unreadable 6 ARGS --burn-only --topology ${T}/controllers-unreadable.json)
# A device path longer than the library takes is not a matter of rights.
usbscan_case(burn-only-controller-path-too-long 6 ARGS --burn-only --topology ${T}/controller-path-too-long.json)

# --record - writes the recording in place of the tree; -- ends the options.
usbscan_case(record-stdout 0 ARGS --record - --topology examples/minimal.json)
usbscan_case(end-of-options 0 ARGS --topology examples/minimal.json --)
usbscan_case(bad-after-end-of-options 2 ARGS -- --json)
usbscan_case(bad-record-stdout-json 2 ARGS --record - --json)
# A terminal gets the escape character of an unknown option as text.
string(ASCII 27 escape)
usbscan_case(bad-control-bytes 2 ARGS "--x${escape}[31m")

# The help names only what the build has: the whole Linux build here, the
# Windows build without the dashboard, mqtts://, the certificates, udev and
# the kernel's uevents.
usbscan_case(help 0 NATIVE_ONLY ARGS --help)
usbscan_case(help-short 0 NATIVE_ONLY ARGS -h)
usbscan_case(help-windows 0 WINDOWS_ONLY ARGS --help)
# An event source the system lacks is refused, not polled in its place.
usbscan_case(events-windows-on-linux 2 NATIVE_ONLY ARGS --watch --events=windows)
usbscan_case(events-kernel-on-windows 2 WINDOWS_ONLY ARGS --watch --events kernel)
usbscan_case(events-udev-on-windows 2 WINDOWS_ONLY ARGS --wait 1 --events=udev)
usbscan_case(version 0 ARGS --version)

# Bad command lines: one message naming what is wrong, exit 2.
usbscan_case(bad-unknown-option 2 ARGS --jsn)
usbscan_case(bad-short-option 2 ARGS -x)
usbscan_case(bad-positional 2 ARGS scan)
usbscan_case(bad-missing-value 2 ARGS --topology)
usbscan_case(bad-empty-file-name 2 ARGS --topology=)
usbscan_case(bad-value-on-flag 2 ARGS --json=yes)
usbscan_case(bad-color 2 ARGS --color=sometimes)
usbscan_case(bad-color-separate 2 ARGS --color never)
usbscan_case(bad-wait-zero 2 ARGS --wait 0)
usbscan_case(bad-wait-word 2 ARGS --wait many)
usbscan_case(bad-require-negative 2 ARGS --require -1)
usbscan_case(bad-timeout 2 ARGS --wait 1 --timeout 1e3)
usbscan_case(bad-interval 2 ARGS --wait 1 --interval 1.5)
usbscan_case(bad-timeout-alone 2 ARGS --timeout 5)
usbscan_case(bad-json-and-burn-only 2 ARGS --json --burn-only)
usbscan_case(bad-topology-twice 2 ARGS --topology a.json --topology b.json)
usbscan_case(bad-record-with-wait 2 ARGS --record out.json --wait 1)

# Bad topology files: one message naming the file and the fault, exit 3.
usbscan_case(bad-file-missing 3 ARGS --topology ${T}/no-such-file.json)
usbscan_case(bad-file-malformed 3 ARGS --topology ${T}/malformed.json)
usbscan_case(bad-file-unknown-key 3 ARGS --json --topology ${T}/unknown-key.json)
usbscan_case(bad-file-directory 3 ARGS --topology ${T})
# Only a regular file has an end, and a file holds no more than any machine.
usbscan_case(bad-file-device 3 NATIVE_ONLY ARGS --topology /dev/zero)
usbscan_case(bad-file-too-many-controllers 3 ARGS --topology ${T}/too-many-controllers.json)
# --watch and its companions.
usbscan_case(bad-watch-and-wait 2 ARGS --watch --wait 2)
usbscan_case(bad-watch-and-record 2 ARGS --watch --record out.json)
usbscan_case(bad-quiet-alone 2 ARGS --quiet)
usbscan_case(bad-settle-alone 2 ARGS --settle 100)
usbscan_case(bad-settle-word 2 ARGS --watch --settle soon)
# The message names the sources of this system.
usbscan_case(bad-events-word 2 NATIVE_ONLY ARGS --watch --events=dbus)
usbscan_case(bad-events-word-windows 2 WINDOWS_ONLY ARGS --watch --events=dbus)
usbscan_case(bad-events-topology 2 NATIVE_ONLY ARGS --watch --events=udev --topology examples/minimal.json)
usbscan_case(bad-events-topology-windows 2 WINDOWS_ONLY ARGS --watch --events=windows --topology examples/minimal.json)
# A watch that ends by its timeout prints the first scan and exits 0.
usbscan_case(watch-timeout 0 ARGS --watch --timeout 0.1 --topology examples/burn-station.json)
# --top is a watch's, drawn on a terminal, in the tree's words.
usbscan_case(top-needs-watch 2 ARGS --top)
usbscan_case(top-json 2 ARGS --watch --top --json)
if(WIN32)
  # Windows registers for device-interface notifications (Wine has them too).
  usbscan_case(watch-windows-events 0 ARGS --watch --quiet --log --timeout 0.5)
endif()

# --serve: the address is read with the command line, and the dashboard
# takes no option that writes standard output.
if(VORN_SERVE)
  usbscan_case(bad-serve-address 2 ARGS --serve ::1:8080)
  usbscan_case(bad-serve-port 2 ARGS --serve 127.0.0.1:65536)
  usbscan_case(bad-serve-json 2 ARGS --serve 8080 --json)
endif()

# --mqtt: a station name that cannot stand in a topic, and an address that
# would put a password in the process list, are refused before any scan.
if(VORN_MQTT)
  string(REPEAT x 65 vorn_long_name)
  usbscan_case(bad-mqtt-station-slash 2 ARGS --watch --mqtt mqtt://127.0.0.1 --station line/1)
  usbscan_case(bad-mqtt-station-long 2 ARGS --watch --mqtt mqtt://127.0.0.1 --station ${vorn_long_name})
  usbscan_case(bad-mqtt-station-control 2 ARGS --watch --mqtt mqtt://127.0.0.1 "--station=a${escape}b")
  usbscan_case(bad-mqtt-credentials 2 ARGS --watch --mqtt mqtt://station:secret@127.0.0.1)
  # Windows has no TLS: mqtts:// is refused, not tried.
  usbscan_case(bad-mqtt-tls-windows 2 WINDOWS_ONLY ARGS --watch --mqtt mqtts://127.0.0.1)
endif()

# The station file: the operator's labels on every output, the expected
# layout with a hub missing and slots waiting, the ports outside the
# station counted apart; without one every output is as above.
set(S tests/usbscan/stations)
usbscan_case(station-tree 0 ARGS --station-file ${S}/station-40.json --topology ${T}/station-40.json)
usbscan_case(station-json 0 ARGS --json --station-file ${S}/station-40.json --topology ${T}/station-40.json)
usbscan_case(station-burn-only 0 ARGS --burn-only --station-file ${S}/station-40.json --topology ${T}/station-40.json)
usbscan_case(station-burning 0 ARGS --burning --station-file ${S}/station-40.json --topology ${T}/station-40.json)
# --wait layout: done when every slot holds a board in burning mode and no
# hub of the file is missing.
usbscan_case(station-wait-layout 0 ARGS --wait layout --station-file ${S}/layout-complete.json --topology examples/burn-station.json)
usbscan_case(station-wait-layout-timeout 4 ARGS --wait layout --timeout 0.2 --interval 40 --station-file ${S}/station-40.json --topology ${T}/station-40.json)
usbscan_case(bad-wait-layout-no-file 2 ARGS --wait layout --topology examples/burn-station.json)
# Bad station files: the file, the line and column, what is wrong; exit 2.
foreach(bad duplicate-key malformed unknown-key label-control)
  usbscan_case(bad-station-${bad} 2 ARGS --station-file ${S}/${bad}.json --topology examples/minimal.json)
endforeach()
usbscan_case(bad-station-missing 2 ARGS --station-file ${S}/no-such-file.json --topology examples/minimal.json)
usbscan_case(bad-station-directory 2 NATIVE_ONLY ARGS --station-file ${S} --topology examples/minimal.json)
# Not given, the file is looked for in the usual places: for a scan of
# this machine only (a described machine is no station of this one).
usbscan_case(bad-station-default-place 2 NATIVE_ONLY ENV XDG_CONFIG_HOME=${PROJECT_SOURCE_DIR}/tests/usbscan/stations/config ARGS --burn-only)
usbscan_case(station-default-place-not-for-topology 0 NATIVE_ONLY ENV XDG_CONFIG_HOME=${PROJECT_SOURCE_DIR}/tests/usbscan/stations/config ARGS --topology examples/minimal.json)

# The history's command line: what it takes, and a file that is not there.
usbscan_case(bad-history-report 2 ARGS history weekly)
usbscan_case(bad-history-since-alone 2 ARGS --since 2h)
usbscan_case(bad-history-since-word 2 ARGS history --since yesterday)
usbscan_case(bad-history-with-tree-option 2 ARGS history --topology examples/minimal.json)
if(VORN_HISTORY)
  usbscan_case(bad-history-without-watch 2 ARGS --history=h.sqlite --topology examples/minimal.json)
  usbscan_case(bad-history-file-missing 3 ARGS history --history=tests/usbscan/no-such-history.sqlite)
endif()
# A station file may name the places by their short keys.
usbscan_case(station-short-keys 0 ARGS --burn-only --station-file ${S}/short-keys.json --topology examples/burn-station.json)
