# usbscan --mqtt against mosquitto brokers the tests start themselves, on
# free ports of 127.0.0.1 with configurations of their own; Debian's
# python3-paho-mqtt is the subscriber, in the system's python3. The Windows
# build runs the same cases on usbscan.exe under Wine (its own MQTT client
# over Winsock, without TLS), the brokers and Python on Linux.
set(vorn_mqtt_run "")
set(vorn_mqtt_here OFF)
if(VORN_MQTT AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  set(vorn_mqtt_here ON)
  set(vorn_mqtt_cases publish restart stall will password tls hostile)
  if(VORN_SERVE)
    list(APPEND vorn_mqtt_cases lineview served twins expected linehostile)
  endif()
elseif(VORN_MQTT AND WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(vorn_mqtt_here ON)
  # tls is refused on Windows (a usbscan_case). stall's bound on the
  # resident memory holds for the Wine process, Wine's own DLLs and all.
  set(vorn_mqtt_cases publish restart stall will password hostile)
  if(VORN_SERVE)
    list(APPEND vorn_mqtt_cases lineview served twins expected linehostile)
  endif()
  set(vorn_mqtt_run --run-with ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
if(vorn_mqtt_here)
  find_program(VORN_MQTT_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(VORN_MOSQUITTO mosquitto PATHS /usr/sbin /usr/bin)
  set(vorn_paho_missing 1)
  if(VORN_MQTT_PYTHON3)
    execute_process(COMMAND "${VORN_MQTT_PYTHON3}" -c "import paho.mqtt.client"
      RESULT_VARIABLE vorn_paho_missing OUTPUT_QUIET ERROR_QUIET)
  endif()
  foreach(case IN LISTS vorn_mqtt_cases)
    if(VORN_MOSQUITTO AND vorn_paho_missing EQUAL 0)
      add_test(NAME usbscan.Mqtt.${case}
        COMMAND "${VORN_MQTT_PYTHON3}" "${CMAKE_CURRENT_SOURCE_DIR}/mqtt_test.py" ${vorn_mqtt_run} $<TARGET_FILE:usbscan>
          "${CMAKE_CURRENT_SOURCE_DIR}/topologies/watch" "${CMAKE_CURRENT_BINARY_DIR}/mqtt/${case}" ${case})
      # Seconds each, most of it waiting: started first, they run beside
      # the quick tests instead of after them.
      set_tests_properties(usbscan.Mqtt.${case} PROPERTIES LABELS "mqtt;slow" TIMEOUT 90 SKIP_RETURN_CODE 77
        COST 30)
      if(VORN_SANITIZE)
        set_tests_properties(usbscan.Mqtt.${case} PROPERTIES ENVIRONMENT VORN_SANITIZED=1)
      endif()
    else()
      add_test(NAME usbscan.Mqtt.${case}
        COMMAND sh -c "echo 'mosquitto or /usr/bin/python3 with paho-mqtt (python3-paho-mqtt) not found'; exit 77")
      set_tests_properties(usbscan.Mqtt.${case} PROPERTIES LABELS "mqtt;slow" SKIP_RETURN_CODE 77)
    endif()
  endforeach()
endif()

# The line view's page in Debian's Chromium, with the dashboard's tests:
# puppeteer-core comes from their npm folder (tests/dashboard; in the
# Windows build the one tests/windows installs, for usbscan.exe under Wine).
set(vorn_line_page_fixture "")
if(VORN_MQTT AND VORN_SERVE AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  set(vorn_line_page_fixture dashboard_npm)
  set(vorn_line_page_env "${VORN_BROWSER_ENV}")
  set(vorn_line_page_npm ON)
elseif(VORN_MQTT AND VORN_SERVE AND WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(vorn_line_page_fixture wine_npm)
  set(vorn_line_page_env "VORN_USBSCAN_RUNNER=${CMAKE_CROSSCOMPILING_EMULATOR};${VORN_BROWSER_ENV}")
  find_program(VORN_WINE_NPM npm PATHS /usr/bin NO_DEFAULT_PATH)
  set(vorn_line_page_npm "${VORN_WINE_NPM}")
endif()
if(vorn_line_page_fixture)
  find_program(VORN_NODE node)
  find_program(VORN_CHROMIUM NAMES chromium chromium-browser)
  find_program(VORN_MOSQUITTO_PUB mosquitto_pub)
  if(VORN_NODE AND VORN_CHROMIUM AND VORN_MOSQUITTO AND VORN_MOSQUITTO_PUB AND vorn_line_page_npm)
    add_test(NAME usbscan.Mqtt.LinePage
      COMMAND "${VORN_NODE}" "${CMAKE_CURRENT_SOURCE_DIR}/mqtt_line_page.mjs" $<TARGET_FILE:usbscan>
        "${CMAKE_CURRENT_SOURCE_DIR}/topologies/watch" "${CMAKE_CURRENT_BINARY_DIR}/mqtt/line"
        "${CMAKE_BINARY_DIR}/npm" "${VORN_CHROMIUM}")
    set_tests_properties(usbscan.Mqtt.LinePage PROPERTIES LABELS "dashboard;mqtt;slow"
      FIXTURES_REQUIRED ${vorn_line_page_fixture} TIMEOUT 120 SKIP_RETURN_CODE 77 ENVIRONMENT "${vorn_line_page_env}")
  else()
    add_test(NAME usbscan.Mqtt.LinePage
      COMMAND sh -c "echo 'node, npm, chromium, mosquitto or mosquitto_pub not found (Debian: nodejs, npm, chromium, mosquitto, mosquitto-clients)'; exit 77")
    set_tests_properties(usbscan.Mqtt.LinePage PROPERTIES LABELS "dashboard;mqtt;slow" SKIP_RETURN_CODE 77)
  endif()
endif()
