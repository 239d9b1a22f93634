# The demo model writer (libtorch only, no plug-in code), shared by
# halvora-make-model and the tests of the built bundle.
include_guard(GLOBAL)

add_library(halvora_demo_model STATIC ${CMAKE_CURRENT_LIST_DIR}/model/DemoModel.cpp)
target_include_directories(halvora_demo_model PUBLIC ${CMAKE_CURRENT_LIST_DIR}/model)
target_compile_options(halvora_demo_model PRIVATE -Wall -Wextra -Wshadow)
target_link_libraries(halvora_demo_model PUBLIC ${TORCH_LIBRARIES})
