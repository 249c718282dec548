# make install / make deb: the daemon and its personalities, the helpers, the client,
# the web directory, the configuration samples, the systemd unit, the set-up script and
# the manual pages. The emulator and the dummy tool links are not installed.
include(GNUInstallDirs)

set(QVB_USER "qvbserver" CACHE STRING "User and group the installed server runs as")
# The daemon reads /etc/QVBserver whatever the prefix.
set(QVB_CONFIG_DIR "/etc/QVBserver")
# The files that name installed paths are made at install time, for the prefix given
# then (cmake --install --prefix).
set(QVB_INSTALL_PATHS "
    set(QVB_USER \"${QVB_USER}\")
    set(QVB_BIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(QVB_SBIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
    set(QVB_HTTP_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/QVBserver/http\")
    set(made \"${CMAKE_BINARY_DIR}/install\")")
install(CODE "${QVB_INSTALL_PATHS}
    configure_file(${CMAKE_SOURCE_DIR}/etc/config.in \${made}/config @ONLY)
    configure_file(${CMAKE_SOURCE_DIR}/etc/config-root.in \${made}/config-root @ONLY)
    configure_file(${CMAKE_SOURCE_DIR}/etc/systemd/QVBserver.service.in \${made}/QVBserver.service @ONLY)
    configure_file(${CMAKE_SOURCE_DIR}/scripts/QVBserver-setup.in \${made}/QVBserver-setup @ONLY)")

install(TARGETS QVBserver DESTINATION ${CMAKE_INSTALL_SBINDIR})
foreach(personality QVBpasswd QVBuseradd)
    install(CODE "file(CREATE_LINK QVBserver
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/${personality}\" SYMBOLIC)")
endforeach()
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/QVBserver-setup DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS qvb DESTINATION ${CMAKE_INSTALL_BINDIR})
# Set-user-id root, run only by root and the server's group (given by the set-up script,
# since the group may not exist where the files are staged). setScheduler acts only on
# the processes of the user who starts it.
foreach(helper QVBrootGate QVBverify setScheduler)
    if(TARGET ${helper})
        install(TARGETS ${helper} DESTINATION ${CMAKE_INSTALL_BINDIR}
                PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE SETUID)
    endif()
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/www/ DESTINATION ${CMAKE_INSTALL_DATADIR}/QVBserver/http
        PATTERN "README" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/etc/mime.types DESTINATION ${QVB_CONFIG_DIR})
# A configuration already there is kept; the new sample goes beside it.
foreach(file config config-root)
    install(CODE "
        set(target \"\$ENV{DESTDIR}${QVB_CONFIG_DIR}/${file}\")
        if(EXISTS \"\${target}\")
            set(target \"\${target}.dist\")
        endif()
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${QVB_CONFIG_DIR}\")
        file(COPY_FILE \"${CMAKE_BINARY_DIR}/install/${file}\" \"\${target}\")
        message(STATUS \"Installing: \${target}\")")
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/install/QVBserver.service
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/man/qvb.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/man/QVBserver.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# On this machine (no DESTDIR) the set-up runs at once when installing as root.
install(CODE "
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND uid STREQUAL \"0\" AND NOT \"\$ENV{QVB_NO_SETUP}\")
        execute_process(COMMAND \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/QVBserver-setup
                        RESULT_VARIABLE r)
        if(NOT r EQUAL 0)
            message(FATAL_ERROR \"QVBserver-setup failed\")
        endif()
    endif()")

# make deb: a Debian package made with CPack; its maintainer scripts run the set-up.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qvbserver")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "The QVBserver developers <qvbserver@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CD/DVD recording service for network clients")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libssl3, libpam0g, libcrypt1, libstdc++6, libtag1v5, libavahi-client3, passwd, genisoimage, wodim, growisofs, dvd+rw-tools, cdrdao, sox, mpg123, vorbis-tools")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "isolinux, avahi-daemon")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_PREFIX "/usr")
# The configuration lies below /etc whatever the prefix.
set(CPACK_SET_DESTDIR ON)
file(WRITE ${CMAKE_BINARY_DIR}/deb/conffiles
     "${QVB_CONFIG_DIR}/config\n${QVB_CONFIG_DIR}/config-root\n${QVB_CONFIG_DIR}/mime.types\n")
set(QVB_SBIN_DIR "/usr/${CMAKE_INSTALL_SBINDIR}")
configure_file(${CMAKE_SOURCE_DIR}/scripts/deb/postinst.in ${CMAKE_BINARY_DIR}/deb/postinst @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/scripts/deb/postrm.in ${CMAKE_BINARY_DIR}/deb/postrm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/deb/postinst;${CMAKE_BINARY_DIR}/deb/postrm;${CMAKE_BINARY_DIR}/deb/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
