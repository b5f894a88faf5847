# Debian packages built by CPack (`cpack -G DEB` in the build folder; scripts/package.sh builds
# and checks them). Each install component is one package, named by lecternix_debian_package;
# install rules without a COMPONENT belong to "receiver" (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME in
# the top-level CMakeLists.txt), so a new install() rule of the receiver lands in its package.
#
# Another program gets its own package from the same build with its own component:
#   install(TARGETS lecternix-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
#   lecternix_man_page(${PROJECT_SOURCE_DIR}/data/lecternix-relay.1.in 1 relay)
#   lecternix_debian_package(COMPONENT relay NAME lecternix-relay SUMMARY "..." DESCRIPTION "...")

set(LECTERNIX_PACKAGE_SOURCE_DIR ${PROJECT_SOURCE_DIR}/data/package)
# The Maintainer field of every package and the copyright file's Upstream-Contact. The default
# names the project's list; a distributor sets their own (-DLECTERNIX_PACKAGE_MAINTAINER="Name
# <mail>"), as the README says.
set(LECTERNIX_PACKAGE_MAINTAINER "Lecternix Maintainers <maintainers@lecternix.org>"
  CACHE STRING "Maintainer field of the Debian packages")

# The licence text of LICENSE below its copyright line, as a copyright file's indented body.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(FIND "${license_text}" "Permission is hereby" license_start)
string(SUBSTRING "${license_text}" ${license_start} -1 license_text)
string(STRIP "${license_text}" license_text)
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text "${license_text}")
set(LECTERNIX_LICENSE_TEXT " ${license_text}")

# Writes `input` gzip-compressed (no name, no time stamp) to `output` at build time.
function(lecternix_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${input} > ${output}
    DEPENDS ${input}
    VERBATIM)
  string(MAKE_C_IDENTIFIER ${output} target)
  add_custom_target(gzip_${target} ALL DEPENDS ${output})
endfunction()

# lecternix_man_page(source section component): the roff page `source` with @VARIABLES@ of this
# project filled in, compressed, installed to share/man/man<section> in `component`.
function(lecternix_man_page source section component)
  get_filename_component(name ${source} NAME_WLE)
  set(page ${PROJECT_BINARY_DIR}/man/${name})
  configure_file(${source} ${page} @ONLY)
  lecternix_gzip(${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# lecternix_debian_package(COMPONENT c NAME package SUMMARY line DESCRIPTION text [DEPENDS deps]
#                          [RECOMMENDS deps]): the package of install component `c`, with the
# copyright file, the changelog and data/package/<package>.lintian-overrides when it exists.
function(lecternix_debian_package)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "COMPONENT;NAME;SUMMARY;DESCRIPTION;DEPENDS;RECOMMENDS"
    "")
  set_property(GLOBAL APPEND PROPERTY lecternix_package_components ${arg_COMPONENT})
  foreach(field NAME SUMMARY DESCRIPTION DEPENDS RECOMMENDS)
    set_property(GLOBAL PROPERTY lecternix_package_${arg_COMPONENT}_${field} "${arg_${field}}")
  endforeach()

  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${arg_NAME})
  set(copyright ${PROJECT_BINARY_DIR}/package/${arg_NAME}/copyright)
  configure_file(${LECTERNIX_PACKAGE_SOURCE_DIR}/copyright.in ${copyright} @ONLY)
  install(FILES ${copyright} DESTINATION ${doc} COMPONENT ${arg_COMPONENT})
  set(LECTERNIX_PACKAGE_NAME ${arg_NAME})
  execute_process(COMMAND date -u -R -d "${LECTERNIX_RELEASE_DATE} 12:00"
    OUTPUT_VARIABLE LECTERNIX_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(changelog ${PROJECT_BINARY_DIR}/package/${arg_NAME}/changelog)
  configure_file(${LECTERNIX_PACKAGE_SOURCE_DIR}/changelog.in ${changelog} @ONLY)
  lecternix_gzip(${changelog} ${changelog}.gz)
  install(FILES ${changelog}.gz DESTINATION ${doc} COMPONENT ${arg_COMPONENT})
  set(overrides ${LECTERNIX_PACKAGE_SOURCE_DIR}/${arg_NAME}.lintian-overrides)
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      RENAME ${arg_NAME} COMPONENT ${arg_COMPONENT})
  endif()
endfunction()

# Called once at the end of the top-level CMakeLists.txt, after every package is declared.
macro(lecternix_write_cpack_config)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME lecternix-receiver)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR Tovrik)
  set(CPACK_PACKAGE_CONTACT ${LECTERNIX_PACKAGE_MAINTAINER})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING IGNORE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LECTERNIX_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  get_property(CPACK_COMPONENTS_ALL GLOBAL PROPERTY lecternix_package_components)
  foreach(component ${CPACK_COMPONENTS_ALL})
    string(TOUPPER ${component} upper)
    foreach(field NAME SUMMARY DESCRIPTION DEPENDS RECOMMENDS)
      get_property(${field} GLOBAL PROPERTY lecternix_package_${component}_${field})
    endforeach()
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${NAME})
    set(CPACK_DEBIAN_${upper}_DESCRIPTION "${SUMMARY}\n${DESCRIPTION}")
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${DEPENDS}")
    set(CPACK_DEBIAN_${upper}_PACKAGE_RECOMMENDS "${RECOMMENDS}")
  endforeach()
  include(CPack)
endmacro()
