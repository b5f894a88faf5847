# lecternix_wayland_client_protocol(TARGET XML NAME): a static library TARGET with the client code
# that wayland-scanner (libwayland-bin) generates from the protocol description XML at build
# time; its users include "NAME-client-protocol.h".
function(lecternix_wayland_client_protocol target xml name)
  find_program(LECTERNIX_WAYLAND_SCANNER wayland-scanner REQUIRED)
  pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(header ${dir}/${name}-client-protocol.h)
  set(code ${dir}/${name}-protocol.c)
  add_custom_command(OUTPUT ${header} ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${LECTERNIX_WAYLAND_SCANNER} client-header ${xml} ${header}
    COMMAND ${LECTERNIX_WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml}
    VERBATIM)
  add_library(${target} STATIC ${code} ${header})
  # Generated code: the warnings and lints of the project are not for it.
  target_include_directories(${target} SYSTEM PUBLIC ${dir})
  target_link_libraries(${target} PUBLIC PkgConfig::WAYLAND_CLIENT)
endfunction()
