# The installed layout (what `cmake --install` and so the Debian package put
# where). The programs find their defaults relative to their own folder
# (<prefix>/lib/ombrel/ -> <prefix>/share/ombrel/), so the folder is a literal
# lib/ombrel and not CMAKE_INSTALL_LIBDIR, which Debian's dh sets to the
# multiarch lib/x86_64-linux-gnu. The folder holds only the product's programs.
#
# A fuzz build makes no programs and installs nothing; test, fuzz and
# benchmark programs are never installed.
if(OMBREL_FUZZ)
  return()
endif()

include(GNUInstallDirs)

set(OMBREL_INSTALL_PROGRAM_DIR lib/ombrel)
set(OMBREL_INSTALL_DATA_DIR share/ombrel)
# Debian 12's debhelper looks for system units in /lib/systemd/system;
# debian/rules names that folder, an install of its own keeps to its prefix.
set(OMBREL_SYSTEMD_SYSTEM_UNIT_DIR lib/systemd/system CACHE STRING
    "where the system service's unit is installed (relative: under the prefix)")

install(TARGETS tarnwick rerav RUNTIME DESTINATION ${OMBREL_INSTALL_PROGRAM_DIR})

# /usr/bin/tarnwick: relative, so that a staged tree (DESTDIR) and the
# installed one resolve alike.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
file(CREATE_LINK ../${OMBREL_INSTALL_PROGRAM_DIR}/tarnwick ${CMAKE_BINARY_DIR}/install/tarnwick
     SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install/tarnwick DESTINATION bin)

# The defaults a user's first start copies into $XDG_CONFIG_HOME/ombrel/.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/defaults/tarnwick.ini
        DESTINATION ${OMBREL_INSTALL_DATA_DIR})
# The lists, GIF and script the default ini files name, alike for a user's
# first start and for the machine's service.
set(OMBREL_DEFAULT_FILES
    ${PROJECT_SOURCE_DIR}/demo/white.txt
    ${PROJECT_SOURCE_DIR}/demo/black.txt
    ${PROJECT_SOURCE_DIR}/demo/black_url.txt
    ${PROJECT_SOURCE_DIR}/demo/danger.txt
    ${PROJECT_SOURCE_DIR}/demo/danger_url.txt
    ${PROJECT_SOURCE_DIR}/demo/danger_img.txt
    ${PROJECT_SOURCE_DIR}/demo/blocked.gif
    ${PROJECT_SOURCE_DIR}/demo/inject.js
)
install(FILES ${OMBREL_DEFAULT_FILES} DESTINATION ${OMBREL_INSTALL_DATA_DIR})
# By pattern, so that a page added to the folder ships without a change here.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/demo/pages/
        DESTINATION ${OMBREL_INSTALL_DATA_DIR}/pages
        FILES_MATCHING PATTERN "*.html")

# The packaged user unit is packaging/tarnwick.service (the one a user copies
# beside a program in ~/.local/lib/ombrel) naming the installed program, so
# the two never differ in how the service runs. Its opening comment tells a
# user how to install it by hand, which a package has done already. The
# program's path is filled in at install time, so that `cmake --install
# --prefix DIR` gets a unit naming DIR's program.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/tarnwick.service)
file(READ ${PROJECT_SOURCE_DIR}/packaging/tarnwick.service unit)
string(REGEX REPLACE "^(#[^\n]*\n)+" "" unit "${unit}")
string(REGEX REPLACE "\nExecStart=[^\n]*"
       "\nExecStart=@OMBREL_PREFIX@/${OMBREL_INSTALL_PROGRAM_DIR}/tarnwick" unit "${unit}")
file(WRITE ${CMAKE_BINARY_DIR}/install/tarnwick.service.in
     "# Ombrel's filtering proxy as a systemd user service. Each user turns it on\n"
     "# for themselves: systemctl --user enable --now tarnwick\n"
     "${unit}")
install(CODE "
  file(READ [[${CMAKE_BINARY_DIR}/install/tarnwick.service.in]] unit)
  string(REPLACE @OMBREL_PREFIX@ \"\${CMAKE_INSTALL_PREFIX}\" unit \"\${unit}\")
  file(WRITE [[${CMAKE_BINARY_DIR}/install/tarnwick.service]] \"\${unit}\")
")
install(FILES ${CMAKE_BINARY_DIR}/install/tarnwick.service DESTINATION lib/systemd/user)

# The machine's service (tarnwick --system): its unit, its account (made by
# systemd-sysusers, which the package's postinst runs), and root's
# configuration in <sysconfdir>/ombrel/ (/etc/ombrel/: conffiles in the
# package), the same lists as the per-user defaults.
file(READ ${PROJECT_SOURCE_DIR}/packaging/ombrel-filter.service system_unit)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/ombrel-filter.service)
string(REPLACE "\nExecStart=/usr/${OMBREL_INSTALL_PROGRAM_DIR}/tarnwick "
       "\nExecStart=@OMBREL_PREFIX@/${OMBREL_INSTALL_PROGRAM_DIR}/tarnwick " system_unit
       "${system_unit}")
file(WRITE ${CMAKE_BINARY_DIR}/install/ombrel-filter.service.in "${system_unit}")
install(CODE "
  file(READ [[${CMAKE_BINARY_DIR}/install/ombrel-filter.service.in]] unit)
  string(REPLACE @OMBREL_PREFIX@ \"\${CMAKE_INSTALL_PREFIX}\" unit \"\${unit}\")
  file(WRITE [[${CMAKE_BINARY_DIR}/install/ombrel-filter.service]] \"\${unit}\")
")
install(FILES ${CMAKE_BINARY_DIR}/install/ombrel-filter.service
        DESTINATION ${OMBREL_SYSTEMD_SYSTEM_UNIT_DIR})
# The rules of `tarnwick --protect`, loaded at boot; it names only nft and
# /etc/ombrel, which tarnwick --protect writes whatever the prefix.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ombrel-protect.service
        DESTINATION ${OMBREL_SYSTEMD_SYSTEM_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ombrel.sysusers DESTINATION lib/sysusers.d
        RENAME ombrel.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/system/tarnwick.ini ${OMBREL_DEFAULT_FILES}
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ombrel)

install(FILES ${PROJECT_SOURCE_DIR}/doc/man/tarnwick.1 ${PROJECT_SOURCE_DIR}/doc/man/rerav.1
        DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/doc/man/tarnwick.ini.5 DESTINATION share/man/man5)
