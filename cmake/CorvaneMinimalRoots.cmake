# The minimal Debian roots the end-to-end tests run packages in and the
# module kit takes the servers' loaders from (testing/harness/target_server.py):
# debootstrap makes them once into the download cache, as root.
#
# Their step waits on nothing the build compiles and is written before the
# subsystems' steps, so that ninja starts it with the first compiles: its
# debootstraps wait mostly on the archive and run beside them. Made by the
# kit's steps once its probe was linked, one after another, they ended the
# build 51 s after its last compile on two cores.
#
# Sets CORVANE_CAN_MAKE_ROOTS (this build runs as root and has debootstrap)
# and, where it is set, defines the target corvane_minimal_roots, which the
# steps that read the roots depend on.
execute_process(COMMAND id -u OUTPUT_VARIABLE corvane_build_user OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(CORVANE_DEBOOTSTRAP debootstrap PATHS /usr/sbin /sbin)
set(CORVANE_CAN_MAKE_ROOTS OFF)
if(corvane_build_user STREQUAL "0" AND CORVANE_DEBOOTSTRAP)
  set(CORVANE_CAN_MAKE_ROOTS ON)
  set(roots_stamp ${CMAKE_BINARY_DIR}/minimal-roots.stamp)
  add_custom_command(OUTPUT ${roots_stamp}
    COMMAND ${SYSTEM_PYTHON3} ${CMAKE_SOURCE_DIR}/modulekit/probe/server_roots.py --roots ${CORVANE_DOWNLOAD_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${roots_stamp}
    DEPENDS ${CMAKE_SOURCE_DIR}/modulekit/probe/server_roots.py ${CMAKE_SOURCE_DIR}/testing/harness/target_server.py
    COMMENT "The minimal Debian roots the tests run packages in")
  add_custom_target(corvane_minimal_roots DEPENDS ${roots_stamp})
endif()
