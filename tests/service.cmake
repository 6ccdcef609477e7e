# Service client, its fake peer and the task runner.
add_unit_test(NAME TestServiceReply SOURCES TestServiceReply.cpp LIBS ondrel_service)
add_unit_test(NAME TestServiceClient SOURCES TestServiceClient.cpp LIBS ondrel_service ondrel_test_support)
add_unit_test(NAME TestWorker SOURCES TestWorker.cpp LIBS ondrel_service)
