# The .deb: built with CPack, validated, installed and started (see the script).
option(ONDREL_PACKAGING_TEST "Build, check and install the .deb as part of the tests" ON)
find_program(ONDREL_DPKG_DEB dpkg-deb)
find_program(ONDREL_DESKTOP_VALIDATE desktop-file-validate)
find_program(ONDREL_APPSTREAMCLI appstreamcli)
if(ONDREL_PACKAGING_TEST AND ONDREL_BUILD_GATEWAY AND ONDREL_DPKG_DEB AND ONDREL_DESKTOP_VALIDATE AND ONDREL_APPSTREAMCLI
   AND NOT ONDREL_SANITIZE AND NOT ONDREL_TSAN)
  add_test(NAME TestPackaging
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/test_package.sh ${PROJECT_BINARY_DIR} ${ONDREL_VERSION})
  set_tests_properties(TestPackaging PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endif()
