add_unit_test(NAME TestTextUtils SOURCES TestTextUtils.cpp LIBS ondrel_service)
add_unit_test(NAME TestWindowChrome SOURCES TestWindowChrome.cpp LIBS ondrel_core)
add_unit_test(NAME TestMainWindow SOURCES TestMainWindow.cpp LIBS ondrel_core)
add_unit_test(NAME TestStartup SOURCES TestStartup.cpp LIBS ondrel_core)
