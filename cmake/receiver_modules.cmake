# The receiver's modules: parts of the receiver loaded with dlopen only when a run uses them (the
# window, each keyboard backend, the HTTPS client), so that a run never maps the libraries of a
# part it does not use. They live in one private folder, found from the program's own place:
# <bin>/../<libdir>/lecternix-receiver/modules when installed (one level down, as CPack's Debian
# package would run ldconfig for shared objects right in a folder of /usr/lib). The receiver looks
# only there; the build tree keeps the same layout below src/ (the program is
# src/shell/lecternix-receiver, its modules are in LECTERNIX_MODULE_BUILD_DIR), where tests that
# load a module themselves name that folder.
set(LECTERNIX_MODULE_RELATIVE_DIR ${CMAKE_INSTALL_LIBDIR}/lecternix-receiver/modules)
set(LECTERNIX_MODULE_BUILD_DIR ${PROJECT_BINARY_DIR}/src/${LECTERNIX_MODULE_RELATIVE_DIR})
# Static libraries end up inside modules, which are shared objects.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# lecternix_receiver_module(TARGET FILE SOURCES...): the module TARGET, built as FILE.so in the
# modules' folder and installed with the receiver.
function(lecternix_receiver_module target file)
  # module_version.cpp defines the version the loader checks (platform/module/module_version.h).
  add_library(${target} MODULE ${ARGN}
    ${PROJECT_SOURCE_DIR}/src/platform/module/module_version.cpp)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${file}
    LIBRARY_OUTPUT_DIRECTORY ${LECTERNIX_MODULE_BUILD_DIR})
  # Every symbol a module uses is resolved when it is built, not when it is loaded.
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  install(TARGETS ${target} LIBRARY DESTINATION ${LECTERNIX_MODULE_RELATIVE_DIR})
  set_property(GLOBAL APPEND PROPERTY lecternix_receiver_modules ${target})
endfunction()
