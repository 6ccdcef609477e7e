add_unit_test(NAME TestHtmlReferences SOURCES TestHtmlReferences.cpp LIBS ondrel_service)
target_compile_definitions(TestHtmlReferences PRIVATE
  ONDREL_REFERENCES_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/data/html_references_corpus.jsonl")
