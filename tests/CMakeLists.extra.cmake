# The tools' tests run the built programs and call the writers.
# Without the tools, test_tool compiles to a skipped test.
if(TARGET tvx_decompress AND TARGET test_tool)
  find_package(PNG REQUIRED)
  target_compile_definitions(test_tool PRIVATE TVX_DECOMPRESS="$<TARGET_FILE:tvx_decompress>"
    TVX_DUMP="$<TARGET_FILE:tvx_dump>")
  target_link_libraries(test_tool PRIVATE tvx_image_writers PNG::PNG)
  add_dependencies(test_tool tvx_decompress tvx_dump)
endif()
