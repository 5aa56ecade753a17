# The tracing client's SWC import and reset of proofreading marks: plain
# functions over the graph model, tested without a server.
add_library(vivev_ops STATIC
  ${CMAKE_CURRENT_LIST_DIR}/diff-file.cc
  ${CMAKE_CURRENT_LIST_DIR}/reset-proofread.cc
  ${CMAKE_CURRENT_LIST_DIR}/import-helper.cc)
target_include_directories(vivev_ops PUBLIC ${CMAKE_SOURCE_DIR}/source)
target_link_libraries(vivev_ops PUBLIC TulkGraph TulkCore Boost::iostreams PRIVATE tulk_warnings)
