# The site's settings. They are baked into the programs as constants: the
# programs read no command line, environment or file, so a wrong value must
# stop the build here rather than produce a client that talks to nowhere.

set(FIAP_SERVER_ADDRESS "127.0.0.1" CACHE STRING
    "IPv4 address (dotted-decimal) of the FIAP storage server")
set(FIAP_SERVER_PORT "80" CACHE STRING
    "TCP port of the FIAP storage server")
set(FIAP_POINT_SET_ID "http://fiap.example.com/gateway/" CACHE STRING
    "Point-set identifier of the gateways: a URI ending in /")
set(ECHO_SERVER_PORT "80" CACHE STRING
    "TCP port the echo server listens on")
set(FIAP_RECEIVE_TIMEOUT_S "30" CACHE STRING
    "Seconds a client waits for the storage's whole answer before it gives up")
set(FIAP_CONNECT_TIMEOUT_S "10" CACHE STRING
    "Seconds a client waits for the storage to accept its connection")
set(FIAP_HEAD_LINE_END "LF" CACHE STRING
    "How the clients end the lines of a request head: LF, or CRLF for a storage behind a front end that insists on it")
set_property(CACHE FIAP_HEAD_LINE_END PROPERTY STRINGS LF CRLF)

function(fiap_require_port name)
  set(value "${${name}}")
  if(NOT value MATCHES "^[1-9][0-9]*$" OR value LESS 1 OR value GREATER 65535)
    message(FATAL_ERROR "${name} is \"${value}\": a port must be a whole number from 1 to 65535, written without leading zeros.")
  endif()
endfunction()

function(fiap_require_seconds name)
  set(value "${${name}}")
  if(NOT value MATCHES "^[1-9][0-9]*$" OR value GREATER 86400)
    message(FATAL_ERROR "${name} is \"${value}\": it must be a whole number of seconds from 1 to 86400, written without leading zeros.")
  endif()
endfunction()

function(fiap_require_ipv4 name)
  set(value "${${name}}")
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
  if(NOT value MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
    message(FATAL_ERROR "${name} is \"${value}\": it must be an IPv4 address in dotted-decimal form, such as 192.0.2.10.")
  endif()
endfunction()

function(fiap_require_point_set_id name)
  set(value "${${name}}")
  # Written unescaped into XML attributes, so these characters would break
  # the request; only printable ASCII belongs in a URI anyway.
  if(value MATCHES "[\"<>&]")
    message(FATAL_ERROR "${name} is \"${value}\": it must not hold a double quote, <, > or &.")
  endif()
  if(NOT value MATCHES "^[!-~]+$")
    message(FATAL_ERROR "${name} is \"${value}\": it must be printable ASCII with no white space or control character.")
  endif()
  if(NOT value MATCHES "/$")
    message(FATAL_ERROR "${name} is \"${value}\": it must end with \"/\", since point names are appended to it.")
  endif()
endfunction()

function(fiap_require_line_end name)
  set(value "${${name}}")
  if(NOT value MATCHES "^(LF|CRLF)$")
    message(FATAL_ERROR "${name} is \"${value}\": it must be LF (each head line ends in a line feed alone) or CRLF (in a carriage return and a line feed).")
  endif()
endfunction()

fiap_require_ipv4(FIAP_SERVER_ADDRESS)
fiap_require_port(FIAP_SERVER_PORT)
fiap_require_point_set_id(FIAP_POINT_SET_ID)
fiap_require_port(ECHO_SERVER_PORT)
fiap_require_seconds(FIAP_RECEIVE_TIMEOUT_S)
fiap_require_seconds(FIAP_CONNECT_TIMEOUT_S)
fiap_require_line_end(FIAP_HEAD_LINE_END)

# A backslash is legal in the value but would start an escape in the
# C string literal of the generated header.
string(REPLACE "\\" "\\\\" FIAP_POINT_SET_ID_LITERAL "${FIAP_POINT_SET_ID}")
# The head's line end as the C string literal's escapes.
if(FIAP_HEAD_LINE_END STREQUAL "CRLF")
  set(FIAP_HEAD_LINE_END_LITERAL "\\r\\n")
else()
  set(FIAP_HEAD_LINE_END_LITERAL "\\n")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/fiap_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/fiap_settings.h @ONLY)

add_library(fiap_settings INTERFACE)
target_include_directories(fiap_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
# The header takes the service's path from the protocol's names.
target_link_libraries(fiap_settings INTERFACE fiap_protocol)
