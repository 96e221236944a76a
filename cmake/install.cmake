# What `cmake --install` puts in place: the server, its manual pages, the systemd
# units and the example zones as documentation. Nothing else (no libraries, no
# headers, no tests). DESTDIR is honoured as usual.
include(GNUInstallDirs)

set(WAYPOST_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
    CACHE PATH "Where the systemd units are installed")

install(TARGETS waypost RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The units name the server by its installed path.
foreach(unit waypost.service waypost.path)
  file(READ ${CMAKE_SOURCE_DIR}/contrib/${unit} text)
  string(REPLACE "/usr/sbin/waypost" "${CMAKE_INSTALL_FULL_SBINDIR}/waypost" text "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/units/${unit} "${text}")
  install(FILES ${CMAKE_BINARY_DIR}/units/${unit} DESTINATION ${WAYPOST_SYSTEMD_UNIT_DIR})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/contrib/waypost.service ${CMAKE_SOURCE_DIR}/contrib/waypost.path)

# Example zones and the configuration that serves them; the GeoIP test databases are
# links into tests/data, installed as the files they point at.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/dns
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
file(GLOB example_geoip ${CMAKE_SOURCE_DIR}/examples/geoip/*.mmdb)
foreach(db ${example_geoip})
  get_filename_component(name ${db} NAME)
  file(REAL_PATH ${db} target)
  install(FILES ${target} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/geoip RENAME ${name})
endforeach()

# Manual pages, from their scdoc sources under man/.
find_program(SCDOC_PROGRAM scdoc)
set(WAYPOST_MAN_PAGES waypost.8 waypost.conf.5 waypost-zone.5)
if(SCDOC_PROGRAM)
  set(man_outputs)
  foreach(page ${WAYPOST_MAN_PAGES})
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/man/${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC_PROGRAM} -DIN=${CMAKE_SOURCE_DIR}/man/${page}.scd
              -DOUT=${CMAKE_BINARY_DIR}/man/${page} -P ${CMAKE_SOURCE_DIR}/cmake/scdoc.cmake
      DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}.scd ${CMAKE_SOURCE_DIR}/cmake/scdoc.cmake
      COMMENT "scdoc ${page}")
    list(APPEND man_outputs ${CMAKE_BINARY_DIR}/man/${page})
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${CMAKE_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(man ALL DEPENDS ${man_outputs})
else()
  message(STATUS "scdoc not found: manual pages are neither built nor installed")
endif()
