# Desktop integration and the Debian package. The version comes from ONDREL_VERSION only.
include(GNUInstallDirs)

set(ONDREL_APP_ID "org.ondrel.Ondrel")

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
install(FILES third_party/qdarkstyle/COPYRIGHT DESTINATION ${CMAKE_INSTALL_DOCDIR}/third_party/qdarkstyle)
install(FILES third_party/remixicon/License DESTINATION ${CMAKE_INSTALL_DOCDIR}/third_party/remixicon)

set(CPACK_PACKAGE_NAME "ondrel")
set(CPACK_PACKAGE_VERSION "${ONDREL_VERSION}")
set(CPACK_PACKAGE_VENDOR "Ondrel developers")
set(CPACK_PACKAGE_CONTACT "Ondrel developers <dev@ondrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Chinese and English writing assistant (translate, polish)")
set(CPACK_PACKAGE_DESCRIPTION "Ondrel translates text between Chinese and English and rewrites it in six
modes through a chat model. It ships ondrel-gateway, the small HTTP service the app talks to,
which forwards to an OpenAI-compatible endpoint, LibreTranslate or DeepL.")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # ondrel_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "text")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Only what shared-library analysis cannot see: the CJK font the interface is drawn with.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk")
include(CPack)
