# Desktop integration and the Debian package. The version comes from ONDREL_VERSION only.
include(GNUInstallDirs)

set(ONDREL_APP_ID "org.ondrel.Ondrel")
# The release's date, for the metainfo, the man pages and the Debian changelog (which wants
# it as RFC 2822).
set(ONDREL_RELEASE_DATE "2026-12-15")
set(ONDREL_RELEASE_DATE_RFC2822 "Tue, 15 Dec 2026 00:00:00 +0000")
set(CPACK_PACKAGE_CONTACT "Ondrel developers <dev@ondrel.invalid>")

configure_file(data/ondrel.desktop.in ${PROJECT_BINARY_DIR}/data/${ONDREL_APP_ID}.desktop @ONLY)
configure_file(data/ondrel.metainfo.xml.in ${PROJECT_BINARY_DIR}/data/${ONDREL_APP_ID}.metainfo.xml @ONLY)

if(ONDREL_BUILD_APP)
  install(FILES ${PROJECT_BINARY_DIR}/data/${ONDREL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_BINARY_DIR}/data/${ONDREL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(size 48 128 256 512)
    install(FILES data/icons/ondrel-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${ONDREL_APP_ID}.png)
  endforeach()
endif()
if(ONDREL_BUILD_GATEWAY)
  # The unit names the binary by absolute path, so it is written at install time, when the
  # prefix is final (cmake --install --prefix, or /usr inside the package).
  install(CODE "
    set(ONDREL_BIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(ONDREL_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/data/ondrel-gateway.service.in\"
                   \"${PROJECT_BINARY_DIR}/data/unit/ondrel-gateway.service\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/data/unit/ondrel-gateway.service DESTINATION lib/systemd/user)
  install(FILES gateway/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/gateway OPTIONAL)
endif()
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian's documentation: the machine-readable copyright file (the CC-BY-4.0 text is taken
# from the vendored QDarkStyle notice, so it lives in one place), the changelog, and the
# man pages, compressed the way Debian wants (gzip -9, no name or time stamp: reproducible).
file(READ third_party/qdarkstyle/COPYRIGHT ONDREL_QDARKSTYLE_NOTICE)
string(FIND "${ONDREL_QDARKSTYLE_NOTICE}" "License: CC-BY-4.0\n Attribution 4.0" ONDREL_CC_BY_AT)
if(ONDREL_CC_BY_AT LESS 0)
  message(FATAL_ERROR "third_party/qdarkstyle/COPYRIGHT no longer holds the CC-BY-4.0 text")
endif()
string(SUBSTRING "${ONDREL_QDARKSTYLE_NOTICE}" ${ONDREL_CC_BY_AT} -1 ONDREL_CC_BY_4_0_PARAGRAPH)
string(STRIP "${ONDREL_CC_BY_4_0_PARAGRAPH}" ONDREL_CC_BY_4_0_PARAGRAPH)
configure_file(data/debian/copyright.in ${PROJECT_BINARY_DIR}/data/debian/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/data/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

configure_file(data/debian/changelog.in ${PROJECT_BINARY_DIR}/data/debian/changelog @ONLY)
set(ONDREL_GZIPPED_DOCS ${PROJECT_BINARY_DIR}/data/debian/changelog)
if(ONDREL_BUILD_APP AND ONDREL_GUI)
  list(APPEND ONDREL_MAN_PAGES ondrel)
endif()
if(ONDREL_BUILD_GATEWAY)
  list(APPEND ONDREL_MAN_PAGES ondrel-gateway)
  install(FILES data/gateway.env.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
foreach(page IN LISTS ONDREL_MAN_PAGES)
  configure_file(data/man/${page}.1.in ${PROJECT_BINARY_DIR}/data/man/${page}.1 @ONLY)
  list(APPEND ONDREL_GZIPPED_DOCS ${PROJECT_BINARY_DIR}/data/man/${page}.1)
endforeach()
find_program(ONDREL_GZIP gzip REQUIRED)
set(ONDREL_GZIPPED_OUTPUTS)
foreach(doc IN LISTS ONDREL_GZIPPED_DOCS)
  get_filename_component(name ${doc} NAME)
  set(out ${PROJECT_BINARY_DIR}/data/gz/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${doc} ${PROJECT_BINARY_DIR}/data/gz/${name}
    COMMAND ${ONDREL_GZIP} -9nf ${PROJECT_BINARY_DIR}/data/gz/${name}
    DEPENDS ${doc} VERBATIM)
  list(APPEND ONDREL_GZIPPED_OUTPUTS ${out})
endforeach()
add_custom_target(ondrel_compressed_docs ALL DEPENDS ${ONDREL_GZIPPED_OUTPUTS})
# A native package (no Debian revision in its version): Debian names its changelog changelog.gz.
install(FILES ${PROJECT_BINARY_DIR}/data/gz/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(page IN LISTS ONDREL_MAN_PAGES)
  install(FILES ${PROJECT_BINARY_DIR}/data/gz/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES third_party/qdarkstyle/COPYRIGHT DESTINATION ${CMAKE_INSTALL_DOCDIR}/third_party/qdarkstyle)
install(FILES third_party/remixicon/License DESTINATION ${CMAKE_INSTALL_DOCDIR}/third_party/remixicon)

set(CPACK_PACKAGE_NAME "ondrel")
set(CPACK_PACKAGE_VERSION "${ONDREL_VERSION}")
set(CPACK_PACKAGE_VENDOR "Ondrel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Chinese and English writing assistant (translate, polish)")
# Lines of at most 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION "Ondrel translates text between Chinese and English and rewrites it
in six modes through a chat model. It ships ondrel-gateway, the small HTTP
service the app talks to, which runs as a systemd user unit and forwards to
an OpenAI-compatible endpoint (Ollama, llama.cpp, hosted APIs) or to a
translation service (LibreTranslate, DeepL, Google, Azure, Baidu, Tencent,
Youdao).")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # ondrel_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "text")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Only what shared-library analysis cannot see: the CJK font the interface is drawn with, and
# Qt's Wayland platform (a plugin, loaded at run time): without it the app runs through
# XWayland, where the compositor scales it and no background capture is possible.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk, qt6-wayland")
# The maintainer scripts enable the gateway's user unit through deb-systemd-helper --user
# (1.52) and start or stop it in running user managers through deb-systemd-invoke --user (1.61).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.61)")
# Stripped programs; their debugging symbols go to ondrel-dbgsym (a .ddeb beside the .deb),
# found by build id. CPACK_STRIP_FILES would strip them before the symbols are taken.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/data/debian/postinst
  ${PROJECT_SOURCE_DIR}/data/debian/prerm
  ${PROJECT_SOURCE_DIR}/data/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
