# Registers the black-box tests for one build of the programs.
#   flavour:  a word that names the build in the test names (linux, windows)
#   bin:      the folder of that build's programs
#   launcher: the command that runs a program of that build ("" to run it
#             directly)
#   console:  the console the programs write for: posix (UTF-8) or windows
#             (code page 932, CR LF)
#
# Every test that talks to the baked-in storage or echo port takes a lock on
# that port, so that ctest -j never runs two of them at once.
#
# The programs run in Japan's zone, where the gateways are meant to stand,
# and not in the UTC of most build machines, where local time and UTC are
# the same and a clock read in the wrong zone would go unnoticed. JST-9 is
# a form that both the C library and the Windows C run time (under Wine
# too) read from TZ.
set(FIAP_BLACKBOX_DIR ${CMAKE_CURRENT_LIST_DIR})

# Arguments after `console` go to the test script as they are.
function(fiap_blackbox_test flavour name program lock launcher console)
  add_test(NAME blackbox.${flavour}.${name}
           COMMAND ${Python3_EXECUTABLE} ${FIAP_BLACKBOX_DIR}/test_${name}.py
                   --program ${program}
                   --launcher "${launcher}"
                   --console ${console}
                   --port ${FIAP_SERVER_PORT}
                   --echo-port ${ECHO_SERVER_PORT}
                   --receive-timeout ${FIAP_RECEIVE_TIMEOUT_S}
                   --connect-timeout ${FIAP_CONNECT_TIMEOUT_S}
                   --fixtures ${CMAKE_SOURCE_DIR}/tests/fixtures
                   ${ARGN})
  set_tests_properties(blackbox.${flavour}.${name} PROPERTIES RESOURCE_LOCK ${lock}
                                                             ENVIRONMENT "TZ=JST-9;${FIAP_PYTHONPATH}")
endfunction()

function(fiap_blackbox_tests flavour bin suffix launcher console)
  fiap_blackbox_test(${flavour} quenmoor ${bin}/Quenmoor${suffix}
                     storage_port "${launcher}" ${console})
  fiap_blackbox_test(${flavour} quenmoor1 ${bin}/Quenmoor1${suffix}
                     storage_port "${launcher}" ${console})
  fiap_blackbox_test(${flavour} lisvane2 ${bin}/Lisvane2${suffix}
                     storage_port "${launcher}" ${console})
  # Runs Quenmoor and Quenmoor1 of the same build before Lisvane2.
  fiap_blackbox_test(${flavour} round_trip ${bin}/Lisvane2${suffix}
                     storage_port "${launcher}" ${console})
  fiap_blackbox_test(${flavour} sondrel ${bin}/Sondrel${suffix}
                     echo_port "${launcher}" ${console})
  # The clients' key waits on a terminal and with piped keys, for all three
  # clients (found beside Quenmoor). Linux only: a Windows program's key
  # wait reads the console, never its standard input, so piped keys stay
  # unread, and under Wine its sockets are made by Wine's server, out of
  # reach of what the test does to the program's process.
  if(console STREQUAL "posix")
    fiap_blackbox_test(${flavour} console ${bin}/Quenmoor${suffix}
                       storage_port "${launcher}" ${console})
  endif()
endfunction()

# The line ends of the request head, for one build of the programs (in `bin`)
# and its twin built with FIAP_HEAD_LINE_END=CRLF (in `crlf_bin`): each
# client's request bytes, and the three clients through a strict front end
# to the local storage service.
function(fiap_blackbox_head_line_end_test flavour bin crlf_bin)
  fiap_blackbox_test(${flavour} head_line_end ${bin}/Quenmoor storage_port "" posix
                     --crlf-bin ${crlf_bin})
endfunction()
