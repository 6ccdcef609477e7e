# The client against the real gateway (needs the gateway's test kit).
if(TARGET ondrel_gateway_testkit)
  add_unit_test(NAME TestEndToEnd SOURCES TestEndToEnd.cpp LIBS ondrel_service ondrel_gateway_testkit)
endif()
